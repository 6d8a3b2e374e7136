// libFuzzer target for the hub's messages: the envelope and every record.
//
// The input is one message as the hub would send it. DecodeEnvelope must give
// a value or an error; an envelope read back from its own encoding must be the
// same. Its data is then read as every record type, whatever its "type" says
// (a hostile hub chooses both). A record that reads without error must come
// back unchanged from its own Marshal, since that is what the client relies on
// when it echoes or stores what it received.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/protocol.h"

namespace {

using namespace gw::protocol;

template <class T>
void roundTrip(std::string_view data) {
  T first;
  if (!DecodeData(data, first).has_value()) return;
  T second;
  const std::string again = Marshal(first);
  GW_FUZZ_CHECK(DecodeData(again, second).has_value());
  GW_FUZZ_CHECK(first == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = DecodeEnvelope(text);
  // The records are also read straight from the input, which reaches them
  // without the envelope's own checks.
  const std::string_view payload = env.has_value() ? std::string_view(env->data) : text;
  if (env.has_value()) {
    auto again = DecodeEnvelope(EncodeEnvelope(*env));
    GW_FUZZ_CHECK(again.has_value());
    GW_FUZZ_CHECK(*again == *env);
  }
  roundTrip<GPU>(payload);
  roundTrip<Capability>(payload);
  roundTrip<Visibility>(payload);
  roundTrip<TextLimits>(payload);
  roundTrip<Hello>(payload);
  roundTrip<Welcome>(payload);
  roundTrip<JobRef>(payload);
  roundTrip<Progress>(payload);
  roundTrip<Partial>(payload);
  roundTrip<Done>(payload);
  roundTrip<FilesResult>(payload);
  roundTrip<Failed>(payload);
  roundTrip<Bye>(payload);
  // A job keeps its params byte for byte: what it read must encode as an
  // envelope whose data reads back as the same job.
  Job job;
  if (DecodeData(payload, job).has_value()) {
    auto encoded = Encode(kJob, job);
    if (encoded.has_value()) {
      auto env2 = DecodeEnvelope(*encoded);
      GW_FUZZ_CHECK(env2.has_value());
      Job again;
      GW_FUZZ_CHECK(DecodeData(env2->data, again).has_value());
      // Empty params are written as null, which reads back as the text "null".
      if (job.params.empty()) job.params = "null";
      GW_FUZZ_CHECK(again == job);
    }
  }
  return 0;
}
