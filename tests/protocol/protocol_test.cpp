/*
 * Pins the exact text that Encode, Marshal and EncodeEnvelope write, and what DecodeEnvelope and
 * DecodeData accept back. The encoding tests compare whole strings, so a changed key order, escape
 * or omission rule fails them. Decoding takes two steps: the envelope yields a type and the raw
 * text of its data, and that text is then read into a record the caller picks. One fully filled
 * Hello serves both the encoding and the round-trip tests.
 */
#include "protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace gw::protocol {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::IsOk;
using ::testing::HasSubstr;

// The expected text in HelloFullAndMinimal spells out these values, so the two must change
// together.
Hello typicalHello() {
  Hello h;
  h.protocol = 1;
  h.version = "0.15.1";
  h.os = "windows";
  h.name = "pc-salon";
  h.ready = true;
  h.reason = "ready";
  h.gpus = {{"NVIDIA GeForce RTX 4070", 12282, 512}};
  // The sizes are given llava first, yet the expected text has llama3:8b first: they are written
  // in key order, not in the order listed here.
  Capability text{"text", true, true, {"llama3:8b", "llava:7b"}, {"llava:7b"}, {{"llava:7b", 4520}, {"llama3:8b", 4445}}};
  // With its lists and sizes empty, this capability is written with id, available and lent alone.
  Capability audio{"audio", false, false, {}, {}, {}};
  h.capabilities = {text, audio};
  h.visibility = {true, true, false, true};
  h.policy = "mine_first";
  h.max_jobs = 1;
  h.runs = {"text", "vision"};
  h.text_limits = TextLimits{16384, 4096, 900};
  return h;
}

TEST(Encode, RecordsKeepKeyOrderAndOmissionRules) {
  const struct {
    const char* name;
    // Filled while the table is built, so the Encode calls have all run before the loop starts; a
    // failure waits here until the loop can name its case.
    Result<std::string> got;
    const char* want;
  } cases[] = {
      {"progress with step", Encode(kProgress, Progress{7, 40, "download"}),
       R"({"type":"progress","data":{"id":7,"pct":40,"step":"download"}})"},
      {"progress without step", Encode(kProgress, Progress{7, 0, ""}),
       R"({"type":"progress","data":{"id":7,"pct":0}})"},
      {"partial with empty text", Encode(kPartial, Partial{3, ""}), R"({"type":"partial","data":{"id":3,"text":""}})"},
      {"done of a text job with empty text", Encode(kDone, Done{3, ""}), R"({"type":"done","data":{"id":3}})"},
      {"done of a file job", Encode(kDone, Done{9, Marshal(FilesResult{{41, 42}})}),
       R"({"type":"done","data":{"id":9,"text":"{\"files\":[41,42]}"}})"},
      {"files result without files", Encode(kDone, FilesResult{}), R"({"type":"done","data":{"files":null}})"},
      {"failed", Encode(kFailed, Failed{5, "trop lourd <x>", false}),
       R"({"type":"failed","data":{"id":5,"error":"trop lourd \u003cx\u003e","retry":false}})"},
      {"welcome", Encode(kWelcome, Welcome{12, "ana", "0.16.0", "0.14.0"}),
       R"({"type":"welcome","data":{"worker_id":12,"owner":"ana","latest_version":"0.16.0","min_version":"0.14.0"}})"},
      {"cancel", Encode(kCancel, JobRef{8}), R"({"type":"cancel","data":{"id":8}})"},
      {"bye", Encode(kBye, Bye{"revoked"}), R"({"type":"bye","data":{"reason":"revoked"}})"},
      {"job keeps params as given", Encode(kJob, Job{4, "text", R"({ "b":1,  "a":[2] })", "bob"}),
       R"({"type":"job","data":{"id":4,"capability":"text","params":{ "b":1,  "a":[2] },"by":"bob"}})"},
      {"job without params or submitter", Encode(kJob, Job{4, "audio", "", ""}),
       R"({"type":"job","data":{"id":4,"capability":"audio","params":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the dereference below. A failed ASSERT leaves the whole test, so the cases
    // after it do not run.
    ASSERT_THAT(c.got, IsOk());
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(Encode, HelloFullAndMinimal) {
  auto full = Encode(kHello, typicalHello());
  ASSERT_THAT(full, IsOk());
  // The adjacent raw literals join into one string, so no space or line break is allowed between
  // the pieces.
  EXPECT_EQ(*full,
            R"({"type":"hello","data":{"protocol":1,"version":"0.15.1","os":"windows","name":"pc-salon","ready":true,)"
            R"("reason":"ready","gpus":[{"name":"NVIDIA GeForce RTX 4070","memory_total_mb":12282,"memory_used_mb":512}],)"
            R"("capabilities":[{"id":"text","available":true,"lent":true,"models":["llama3:8b","llava:7b"],)"
            R"("loaded":["llava:7b"],"sizes":{"llama3:8b":4445,"llava:7b":4520}},)"
            R"({"id":"audio","available":false,"lent":false}],)"
            R"("visibility":{"owner":true,"gpu":true,"models":false,"state":true},"policy":"mine_first",)"
            R"("max_jobs":1,"runs":["text","vision"],"text_limits":{"max_ctx":16384,"max_tokens":4096,"max_seconds":900}}})");

  // Empty lists: gpus and runs are left out, capabilities is written as null;
  // an absent text_limits is left out.
  auto minimal = Encode(kStatus, Hello{});
  ASSERT_THAT(minimal, IsOk());
  // Plain fields are written even when zero, false or empty, such as "name":"" and "max_jobs":0.
  // The status message carries the same record as hello and differs in its type only.
  EXPECT_EQ(*minimal,
            R"({"type":"status","data":{"protocol":0,"version":"","os":"","name":"","ready":false,"reason":"",)"
            R"("capabilities":null,"visibility":{"owner":false,"gpu":false,"models":false,"state":false},)"
            R"("policy":"","max_jobs":0}})");
}

// Since params are inserted as raw text, Encode has to reject text that is not JSON; otherwise
// "{not json" would make the whole message unreadable.
TEST(Encode, JobWithInvalidParamsFails) {
  auto r = Encode(kJob, Job{1, "text", "{not json", ""});
  ASSERT_THAT(r, ErrorHasMessage(HasSubstr("invalid JSON")));
}

TEST(Encode, EnvelopeWithoutData) {
  // Empty data drops the key, since "data": with nothing after it would not be JSON.
  // DecodeEnvelope turns the result back into the same pair.
  EXPECT_EQ(EncodeEnvelope({"allow", ""}), R"({"type":"allow"})");
}

// Data is handed on as text, so spaces and escapes inside it are kept. A missing data gives an
// empty string and a null one gives the text "null", so a caller can tell them apart.
TEST(DecodeEnvelope, Table) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
    // Compared only where ok is true; the failing cases leave it empty.
    Envelope want;
  } cases[] = {
      {"allow without data", R"({"type":"allow"})", true, {"allow", ""}},
      {"keys in any case, unknown keys ignored", R"({"TYPE":"job","Data": {"id" : 1},"extra":[1,2]})", true,
       {"job", R"({"id" : 1})"}},
      {"data kept byte for byte", R"({"type":"x","data":[ 1, "a\"b" ]})", true, {"x", R"([ 1, "a\"b" ])"}},
      {"null data kept", R"({"type":"x","data":null})", true, {"x", "null"}},
      {"not JSON", R"({"type":"job")", false, {}},
      {"not an object", R"(["job"])", false, {}},
      {"type is a number", R"({"type":3})", false, {}},
      {"empty text", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeEnvelope(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Each record is read back into a fresh one. A field lost in either direction would stay at its
// default and break the comparison, which is why the samples hold values other than the defaults.
TEST(DecodeData, RoundTripsEveryRecord) {
  const Hello hello = typicalHello();
  Hello hello_back;
  ASSERT_THAT(DecodeData(Marshal(hello), hello_back), IsOk());
  EXPECT_EQ(hello_back, hello);

  // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so an id narrowed on the way would
  // show.
  const Welcome welcome{1LL << 40, "ana", "0.16.0", "0.14.0"};
  Welcome welcome_back;
  ASSERT_THAT(DecodeData(Marshal(welcome), welcome_back), IsOk());
  EXPECT_EQ(welcome_back, welcome);

  const Progress progress{2, 55, "render"};
  Progress progress_back;
  ASSERT_THAT(DecodeData(Marshal(progress), progress_back), IsOk());
  EXPECT_EQ(progress_back, progress);

  // The accented letter checks that text outside ASCII survives both directions.
  const Failed failed{3, "échec", true};
  Failed failed_back;
  ASSERT_THAT(DecodeData(Marshal(failed), failed_back), IsOk());
  EXPECT_EQ(failed_back, failed);

  const FilesResult files{{7, 8, 9}};
  FilesResult files_back;
  ASSERT_THAT(DecodeData(Marshal(files), files_back), IsOk());
  EXPECT_EQ(files_back, files);

  // The two spaces before the 5 must come back too: equality here covers the raw text of params,
  // not just its meaning.
  const Job job{77, "objects3d", R"({"image":"/api/worker/files/a.png","seed":  5})", "zoé"};
  Job job_back;
  ASSERT_THAT(DecodeData(Marshal(job), job_back), IsOk());
  EXPECT_EQ(job_back, job);
}

TEST(DecodeData, JobParamsKeptByteForByteThroughAnEnvelope) {
  // Keys come in mixed case and zzz is unknown; both must be accepted. The line break lies between
  // members, outside params, so it is not part of the text expected below.
  const std::string text =
      "{\"type\":\"job\",\"data\":{\"ID\":12,\"Capability\":\"textures\",\n"
      "  \"Params\":{\"prompt\":\"\\u00e9t\\u00e9\",  \"size\": 1024.0, \"x\":[ ]},\"by\":\"max\",\"zzz\":1}}";
  auto env = DecodeEnvelope(text);
  ASSERT_THAT(env, IsOk());
  Job job;
  ASSERT_THAT(DecodeData(env->data, job), IsOk());
  EXPECT_EQ(job.id, 12);
  EXPECT_EQ(job.capability, "textures");
  EXPECT_EQ(job.by, "max");
  EXPECT_EQ(job.params, R"({"prompt":"\u00e9t\u00e9",  "size": 1024.0, "x":[ ]})");
}

TEST(DecodeData, WrongMembersLeaveTheRestReadable) {
  // The first failing member is reported; the others are still read.
  Welcome w;
  // latest_version is absent as well, but a missing member is no error: the message is about the
  // one of the wrong type.
  auto r = DecodeData(R"({"worker_id":"twelve","owner":"ana","min_version":"0.14.0"})", w);
  ASSERT_THAT(r, ErrorHasMessage(HasSubstr("worker_id")));
  // The member that could not be read keeps its default.
  EXPECT_EQ(w.worker_id, 0);
  EXPECT_EQ(w.owner, "ana");
  EXPECT_EQ(w.min_version, "0.14.0");

  const struct {
    const char* name;
    const char* data;
  } bad_jobs[] = {
      {"id is text", R"({"id":"1","capability":"text","params":{}})"},
      {"data is a list", R"([1])"},
      {"not JSON", R"({"id":)"},
  };
  for (const auto& c : bad_jobs) {
    SCOPED_TRACE(c.name);
    Job job;
    // Only the failure is checked, not its wording or what was read into job before it.
    EXPECT_FALSE(DecodeData(c.data, job).has_value());
  }

  JobRef ref;
  // -1.5 is a number but not a whole one; it must be refused, not cut to -1.
  EXPECT_FALSE(DecodeData(R"({"id":-1.5})", ref).has_value());
  Bye bye;
  // Empty text counts as a record with nothing set. It is what DecodeEnvelope gives for a message
  // without data, so both steps work for a bare bye.
  ASSERT_THAT(DecodeData("", bye), IsOk());
  EXPECT_EQ(bye.reason, "");
}

}  // namespace
}  // namespace gw::protocol
