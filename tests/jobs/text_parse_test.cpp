/*
 * Checks how ParseText accepts or refuses the JSON of a text or vision job. One table drives most
 * of it: each row gives the parameters, the kind of job, the expected message and whether the
 * error may be retried. A second test covers the defaults and the schema, which has to stay as raw
 * text.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"
#include "jobs/jobs.h"
#include "support/matchers.h"

namespace gw::jobs {
namespace {

using ::gw::testing::ErrorIs;
using gw::testing::IsOk;

// retry is compared only for refused rows, so its value means nothing where error is null.
struct Case {
  const char* name;
  std::string params;
  bool vision;
  const char* error;  // null: accepted
  bool retry;
};

// The check looks at the leading signature, so these few bytes pass as an image without being a
// full JPEG.
std::string jpeg() { return base64::Encode("\xFF\xD8\xFF\xE0jpeg"); }

TEST(ParseText, ChecksInOrder) {
  // The map purpose raises the prompt limit from 20,000 to 150,000 characters. This prompt sits
  // exactly at the higher limit, and one row adds an x to go over it.
  const std::string big_map_prompt(150000, 'x');
  // Requests that are wrong in themselves are final; those beyond what this client lends or
  // permits can be retried. The two long messages hold 10,000 and 10,001 characters, so their sum
  // of 20,001 is what is refused. Five images are refused for their number before their content,
  // which is not valid either, is looked at.
  const std::vector<Case> cases = {
      {"plain", R"({"model":"m","prompt":" hi "})", false, nullptr, false},
      {"not json", "{", false, "paramètres illisibles", false},
      {"wrong type", R"({"model":"m","prompt":3})", false, "paramètres illisibles", false},
      {"blank prompt with messages",
       R"({"model":"m","prompt":"  ","messages":[{"role":"user","content":"x"}]})", false, "demande vide", false},
      {"map prompt at limit", R"({"model":"m","purpose":"map","prompt":")" + big_map_prompt + R"("})", false, nullptr,
       false},
      {"map prompt over limit", R"({"model":"m","purpose":"map","prompt":")" + big_map_prompt + R"(x"})", false,
       "demande trop longue", false},
      {"prompt over default limit", R"({"model":"m","prompt":")" + std::string(20001, 'y') + R"("})", false,
       "demande trop longue", false},
      {"system", R"({"model":"m","prompt":"p","system":")" + std::string(8001, 's') + R"("})", false,
       "consigne trop longue", false},
      {"temperature", R"({"model":"m","prompt":"p","temperature":2.5})", false, "température hors limites", false},
      {"tokens 4096 with a 2048 client", R"({"model":"m","prompt":"p","max_tokens":4096})", false, nullptr, false},
      {"tokens 4097", R"({"model":"m","prompt":"p","max_tokens":4097})", false,
       "réponse plus longue que ce que ce client permet", true},
      {"ctx", R"({"model":"m","prompt":"p","num_ctx":8192})", false,
       "mémoire de travail plus grande que ce que ce client permet", true},
      {"model not lent", R"({"model":"other","prompt":"p"})", false, "modèle non prêté ici : other", true},
      {"images on text", R"({"model":"m","prompt":"p","images":[")" + jpeg() + R"("]})", false,
       "images refusées pour un travail de texte", false},
      {"vision without image", R"({"model":"m","prompt":"p"})", true, "aucune image", false},
      {"five images", R"({"model":"m","prompt":"p","images":["a","a","a","a","a"]})", true, "trop d'images", false},
      {"bad image", R"({"model":"m","prompt":"p","images":["R0lGODlh"]})", true, "format d'image non pris en charge",
       false},
      {"vision ok", R"({"model":"m","prompt":"p","images":[")" + jpeg() + R"("]})", true, nullptr, false},
      {"system role", R"({"model":"m","prompt":"p","messages":[{"role":"system","content":"x"}]})", false,
       "message illisible", false},
      {"long conversation",
       R"({"model":"m","prompt":"p","messages":[{"role":"user","content":")" + std::string(10000, 'a') +
           R"("},{"role":"assistant","content":")" + std::string(10001, 'b') + R"("}]})",
       false, "conversation trop longue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 2,048 as the client's token limit, a request for 4,096 still passes and 4,097 does not,
    // so a low setting does not lower the ceiling below 4,096. A num_ctx of 8,192 exceeds the
    // 4,096 given here.
    auto r = ParseText(c.params, {"m"}, c.vision, 4096, 2048, 900);
    if (c.error == nullptr) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_THAT(r, ErrorIs(ErrorKind::Job, c.error));
      EXPECT_EQ(Retryable(r.error()), c.retry);
    }
  }
}

TEST(ParseText, DefaultsAndRawSchema) {
  auto r = ParseText(R"({"model":"m","prompt":"  hi\n","schema":{"type":"object", "b":1}})", {"m"}, false, 16384,
                     16384, 900);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->prompt, "hi");
  EXPECT_EQ(r->max_tokens, 1024);
  ASSERT_TRUE(r->schema.has_value());
  // The space after the comma must survive, which shows that the schema is copied from the request
  // text and not parsed and written again.
  EXPECT_EQ(*r->schema, R"({"type":"object", "b":1})");
  // A higher client limit does raise the ceiling: 16,384 tokens are refused in the table above and
  // accepted here.
  EXPECT_THAT(ParseText(R"({"model":"m","prompt":"p","max_tokens":16384})", {"m"}, false, 16384, 16384, 900), IsOk());
}

}  // namespace
}  // namespace gw::jobs
