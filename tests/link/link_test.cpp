/*
 * Exercises the worker's HTTP client against a local fake site. Pairing comes first: Begin obtains
 * a device code and a user code, and Wait polls with the device code until the site grants a
 * token, the code expires or the context ends. The other calls send that token as a bearer header
 * to unlink, download inputs, upload results or edit the list of allowed people. Scripted answers
 * are used one per request in order, and the fake's built-in behaviour serves paths without a
 * script. The exact error texts and kinds are part of what is checked.
 */
#include "link/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/fake_site.h"
#include "support/matchers.h"

namespace gw::link {
namespace {

using ::gw::testing::ErrorHasMessage;
using ::gw::testing::ErrorIs;
using ::gw::testing::FakeSite;
using ::gw::testing::HttpResponse;
using ::gw::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json::OrderedJson;
using namespace std::chrono_literals;

// The site clients live for the whole process and read the trusted
// authorities when they are made, so the test authority is trusted before the
// first test runs.
class TrustEnvironment : public ::testing::Environment {
 public:
  // The authority is held by an object and applies for as long as that object exists, so creating
  // it here and destroying it in TearDown brackets the whole test run.
  void SetUp() override { trust_.emplace(); }
  void TearDown() override { trust_.reset(); }

 private:
  // Optional, so that constructing the environment during static initialisation does not yet
  // install the authority.
  std::optional<::gw::testing::TrustTestAuthority> trust_;
};
// The variable exists only for its initialiser, which registers the environment before main starts
// the tests. GoogleTest takes ownership of the pointer, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kTrustEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// A null result means the header is absent. Tests either assert that it is not null before reading
// it, or compare with null to show that a header was not sent.
const std::string* header(const ::gw::testing::HttpRequest& req, std::string_view name) { return req.Header(name); }

// https becomes wss and http becomes ws, and trailing slashes are dropped, even two of them, so
// the path is not joined with a double slash. An address without a scheme gets the path but no
// scheme.
TEST(HubURL, Table) {
  const struct {
    const char* site;
    const char* want;
  } cases[] = {
      {"https://gavrik.example.com/", "wss://gavrik.example.com/hub/worker"},
      {"https://gavrik.example.com", "wss://gavrik.example.com/hub/worker"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/hub/worker"},
      {"gavrik.example.com", "gavrik.example.com/hub/worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(HubURL(c.site), c.want);
  }
}

TEST(Begin, SendsTheMachineAndReadsTheCodes) {
  FakeSite site;
  // The last two numbers are the polling interval and the lifetime of the code, in that order, as
  // the checks on start show.
  site.SetPairStart("dev-42", "WXYZ-1234", 3, 900);
  auto start = Begin(Context(), site.Url(), "pc-salon", "windows", "0.15.1");
  ASSERT_THAT(start, IsOk());
  EXPECT_EQ(start->device_code, "dev-42");
  EXPECT_EQ(start->user_code, "WXYZ-1234");
  EXPECT_EQ(start->verification_uri, site.Url() + "/lier");
  EXPECT_EQ(start->complete_uri, site.Url() + "/lier?code=WXYZ-1234");
  EXPECT_EQ(start->expires_in, 900);
  EXPECT_EQ(start->interval, 3);

  auto reqs = site.Requests("/api/worker/pair/start");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(reqs[0].body, R"({"name":"pc-salon","os":"windows","version":"0.15.1"})");
  ASSERT_NE(header(reqs[0], "Content-Type"), nullptr);
  EXPECT_EQ(*header(reqs[0], "Content-Type"), "application/json");
  ASSERT_NE(header(reqs[0], "Accept"), nullptr);
  EXPECT_EQ(*header(reqs[0], "Accept"), "application/json");
  // No token yet: no Authorization header at all.
  EXPECT_EQ(header(reqs[0], "Authorization"), nullptr);
}

// An interval below 2 is replaced by 5, not raised to 2: the sent values 0, 1 and -4 all give 5,
// while 2 and 3 are kept. This stops a missing or absurd value from making Wait poll without
// pause.
TEST(Begin, IntervalFloor) {
  const struct {
    std::int64_t sent;
    std::int64_t want;
  } cases[] = {{0, 5}, {1, 5}, {2, 2}, {3, 3}, {-4, 5}};
  FakeSite site;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    site.SetPairStart("d", "u", c.sent);
    auto start = Begin(Context(), site.Url(), "n", "windows", "1");
    ASSERT_THAT(start, IsOk());
    EXPECT_EQ(start->interval, c.want);
  }
}

TEST(Begin, Failures) {
  FakeSite site;
  // Four answers for the four calls below. The first two each lack one of the codes and the third
  // is not JSON; as all three come with status 200, they share the message about an incomplete
  // answer. Only the 503 is reported by its status.
  site.Script("POST", "/api/worker/pair/start",
              {HttpResponse::Json(R"({"device_code":"d"})"), HttpResponse::Json(R"({"user_code":"u"})"),
               HttpResponse::Json("not json"), HttpResponse::Json(R"({"error":"x"})", 503)});
  EXPECT_THAT(Begin(Context(), site.Url(), "n", "windows", "1"), ErrorHasMessage("réponse incomplète du site"));
  EXPECT_THAT(Begin(Context(), site.Url(), "n", "windows", "1"), ErrorHasMessage("réponse incomplète du site"));
  EXPECT_THAT(Begin(Context(), site.Url(), "n", "windows", "1"), ErrorHasMessage("réponse incomplète du site"));
  auto refused = Begin(Context(), site.Url(), "n", "windows", "1");
  EXPECT_THAT(refused, ErrorHasMessage("HTTP 503"));
  ASSERT_THAT(refused, ErrorIs(ErrorKind::Http));
  EXPECT_EQ(refused.error().status(), 503);

  // Nobody listens on a stopped site's port: the transport error comes back.
  std::string url;
  {
    // The inner scope destroys the site and closes its port, and the address is copied out
    // beforehand.
    FakeSite gone;
    url = gone.Url();
  }
  auto unreachable = Begin(Context(), url, "n", "windows", "1");
  ASSERT_FALSE(unreachable.has_value());
  // The Http kind is reserved for answers that carry a status, so a caller can tell a site that
  // refuses from one that cannot be reached.
  EXPECT_FALSE(Is(unreachable.error(), ErrorKind::Http));
}

// Wait must survive a site that is briefly failing. A 500, a 404 with an unreadable body and an
// approval with an empty token all count as "not yet", and only the fifth answer, which has a
// token, ends the pairing.
TEST(Wait, EndsOnApprovalOnlyWithAToken) {
  FakeSite site;
  site.SetPairStart("dev-7", "U", 5);
  auto start = Begin(Context(), site.Url(), "n", "windows", "1");
  ASSERT_THAT(start, IsOk());
  // Errors and unknown answers keep the pairing going; "approved" without a
  // token too.
  site.Script("POST", "/api/worker/pair/poll",
              {HttpResponse::Json(R"({"status":"pending"})"), HttpResponse::Json("{}", 500),
               HttpResponse::Json(R"({"status":"approved","token":""})"), HttpResponse::Json("garbage", 404),
               HttpResponse::Json(R"({"status":"approved","token":"tok-1","worker_id":9,"owner":"ana",)"
                                  R"("hub_url":"wss://hub.example/w"})")});
  // The 5 ms replaces the interval of 5 seconds that the site asked for; otherwise the five polls
  // would take about 25 seconds.
  auto result = Wait(Context(), site.Url(), *start, 5ms);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, (PairResult{"tok-1", 9, "ana", "wss://hub.example/w"}));
  auto polls = site.Requests("/api/worker/pair/poll");
  ASSERT_EQ(polls.size(), 5u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.body, R"({"device_code":"dev-7"})");
    // There is no token during pairing, so the device code in the body is all that identifies the
    // worker.
    EXPECT_EQ(header(p, "Authorization"), nullptr);
  }
}

// Runs the same exchange without a script, using the fake site's own pairing state: the approval
// is given after Begin and picked up by a later poll.
TEST(Wait, BuiltInSiteApproval) {
  FakeSite site;
  auto start = Begin(Context(), site.Url(), "n", "windows", "1");
  ASSERT_THAT(start, IsOk());
  site.Approve("tok-2", 3, "bob");
  auto result = Wait(Context(), site.Url(), *start, 5ms);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->token, "tok-2");
  EXPECT_EQ(result->worker_id, 3);
  EXPECT_EQ(result->owner, "bob");
}

// Expiry can arrive as status 410, even with an empty body, or as an "expired" status in a normal
// answer. The last row shows that JSON keys are matched without regard to case.
TEST(Wait, Expiry) {
  const struct {
    const char* name;
    HttpResponse answer;
  } cases[] = {
      {"410 without body", HttpResponse::Text("", 410)},
      {"status expired", HttpResponse::Json(R"({"status":"expired"})")},
      {"status expired in any key case", HttpResponse::Json(R"({"STATUS":"expired"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.Script("POST", "/api/worker/pair/poll", {HttpResponse::Json(R"({"status":"pending"})"), c.answer});
    // Built by hand because the polls are scripted, so no Begin call is needed.
    Start start{"dev", "U", "", "", 600, 5};
    EXPECT_THAT(Wait(Context(), site.Url(), start, 5ms), ErrorHasMessage("code expiré"));
    // One pending answer and then the final one: expiry stops the polling at once, unlike the
    // errors that Wait tolerates.
    EXPECT_EQ(site.Requests("/api/worker/pair/poll").size(), 2u);
  }
}

// A deadline and a cancellation both stop the wait but keep their own error kinds, so the caller
// can tell a timeout from a user who gave up.
TEST(Wait, ContextEndsIt) {
  FakeSite site;
  Start start{"dev", "U", "", "", 600, 5};
  // Long enough for a first poll even on a loaded machine under an emulator.
  auto deadline = Wait(Context().WithTimeout(1s), site.Url(), start, 5ms);
  EXPECT_THAT(deadline, ErrorIs(ErrorKind::DeadlineExceeded));
  // Shows that the deadline struck while polling was under way, not before the first request.
  EXPECT_GE(site.Requests("/api/worker/pair/poll").size(), 1u);

  Context cancelled;
  cancelled.Cancel();
  // The context is already cancelled when the call starts, and no short interval is passed, so the
  // wait itself has to notice the cancellation.
  EXPECT_THAT(Wait(cancelled, site.Url(), start), ErrorIs(ErrorKind::Cancelled));
}

// The pairing is approved beforehand, so the first poll succeeds and the elapsed time is the delay
// before it. A poll sent immediately would finish well under 150 ms.
TEST(Wait, FirstPollOneIntervalAfterTheCall) {
  FakeSite site;
  site.SetPairStart("dev", "U", 5);
  site.Approve("tok", 1, "a");
  Start start{"dev", "U", "", "", 600, 5};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_THAT(Wait(Context(), site.Url(), start, 150ms), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
}

// Unlinking makes the site forget the token, so the call cannot be repeated: the second attempt
// gets a 401, which is passed on as an error rather than taken as already done.
TEST(Unlink, SendsTheTokenAndAnEmptyObject) {
  FakeSite site;
  site.SetToken("tok-u");
  ASSERT_THAT(Unlink(Context(), site.Url(), "tok-u"), IsOk());
  auto reqs = site.Requests("/api/worker/unlink");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");
  ASSERT_NE(header(reqs[0], "Authorization"), nullptr);
  EXPECT_EQ(*header(reqs[0], "Authorization"), "Bearer tok-u");
  EXPECT_TRUE(site.Tokens().empty());
  // A second unlink with the forgotten token is refused.
  EXPECT_THAT(Unlink(Context(), site.Url(), "tok-u"), ErrorHasMessage("HTTP 401"));
}

// The body is decoded even when the status is an error. The allow list calls need this, since a
// 422 answer carries both the refusal code and the current list.
TEST(Post, FillsTheDestinationWhateverTheStatus) {
  FakeSite site;
  site.Script("POST", "/x", {HttpResponse::Json(R"({"error":"dup","max":3})", 422)});
  json::Json dest;
  auto r = post(Context(), site.Url() + "/x", "t", OrderedJson::object(), &dest);
  EXPECT_THAT(r, ErrorHasMessage("HTTP 422"));
  EXPECT_EQ(r.error().status(), 422);
  EXPECT_EQ(dest["error"], "dup");
}

// The limit is inclusive: a file of 100 bytes passes with a limit of 100 and fails with 99.
// Exceeding it has its own error kind, separate from the HTTP failures below.
TEST(Download, LimitsAndRefusals) {
  FakeSite site;
  site.SetToken("tok");
  site.PutFile("/api/worker/files/a.png", std::string(100, 'a'));
  const std::string url = site.Url() + "/api/worker/files/a.png";

  EXPECT_THAT(Download(Context(), url, "tok", 100), ::gw::testing::IsOkAndHolds(std::string(100, 'a')));
  auto over = Download(Context(), url, "tok", 99);
  EXPECT_THAT(over, ErrorHasMessage("fichier d'entrée trop lourd"));
  EXPECT_THAT(over, ErrorIs(ErrorKind::TooLarge));
  EXPECT_THAT(Download(Context(), site.Url() + "/api/worker/files/none.png", "tok", 100), ErrorHasMessage("HTTP 404"));
  EXPECT_THAT(Download(Context(), url, "wrong", 100), ErrorHasMessage("HTTP 401"));
  // A redirect status is reported as a failure like any other status, although the file behind
  // this address exists and the token is right.
  site.Script("GET", "/api/worker/files/a.png", {HttpResponse::Text("moved", 302)});
  EXPECT_THAT(Download(Context(), url, "tok", 100), ErrorHasMessage("HTTP 302"));

  auto reqs = site.Requests("/api/worker/files/a.png");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(*header(reqs[0], "Authorization"), "Bearer tok");
}

// Checks the multipart form twice: once as parts parsed by the fake site, and once in the raw
// body, where the header order and the line endings are visible.
TEST(Upload, FormPartsInOrderWithExactHeaders) {
  FakeSite site;
  site.SetToken("tok");
  OrderedJson meta = OrderedJson::object();
  meta["model"] = "rmbg";
  meta["seed"] = 7;
  auto id = Upload(Context(), site.Url(), "tok", 55, "image/png", "PNGDATA", "THUMB", "image/jpeg", meta);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, 1001);

  auto uploads = site.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.job_id, 55);
  EXPECT_EQ(up.request.path, "/api/worker/jobs/55/files");
  EXPECT_EQ(*up.request.Header("Accept"), "application/json");
  EXPECT_EQ(*up.request.Header("Authorization"), "Bearer tok");
  EXPECT_THAT(*up.request.Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  // The order is fixed as file, thumbnail, metadata. The file names are constants and do not
  // depend on the job or the content type.
  ASSERT_EQ(up.parts.size(), 3u);
  EXPECT_EQ(up.parts[0].name, "file");
  EXPECT_EQ(up.parts[0].file_name, "resultat");
  EXPECT_EQ(up.parts[0].content_type, "image/png");
  EXPECT_EQ(up.parts[0].data, "PNGDATA");
  EXPECT_EQ(up.parts[1].name, "thumb");
  EXPECT_EQ(up.parts[1].file_name, "vignette");
  EXPECT_EQ(up.parts[1].content_type, "image/jpeg");
  EXPECT_EQ(up.parts[1].data, "THUMB");
  EXPECT_EQ(up.parts[2].name, "meta");
  // The metadata part has no file name, which makes it an ordinary form field instead of a file.
  // Its JSON keeps the order in which the keys were inserted.
  EXPECT_EQ(up.parts[2].file_name, "");
  EXPECT_EQ(up.parts[2].data, R"({"model":"rmbg","seed":7})");
  EXPECT_THAT(up.request.body, HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\"resultat\"\r\n"
                                         "Content-Type: image/png\r\n"));
  EXPECT_THAT(up.request.body, HasSubstr("Content-Disposition: form-data; name=\"thumb\"; filename=\"vignette\"\r\n"
                                         "Content-Type: image/jpeg\r\n"));
  EXPECT_THAT(up.request.body, HasSubstr("Content-Disposition: form-data; name=\"meta\"\r\n\r\n"));
}

// An empty thumbnail leaves the whole part out instead of sending an empty file. The metadata part
// is sent even when it holds nothing, as "{}".
TEST(Upload, WithoutThumbnailTwoParts) {
  FakeSite site;
  site.SetToken("tok");
  auto id = Upload(Context(), site.Url(), "tok", 3, "audio/mpeg", "MP3", "", "", OrderedJson::object());
  ASSERT_THAT(id, IsOk());
  auto uploads = site.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 2u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[1].name, "meta");
  EXPECT_EQ(uploads[0].parts[1].data, "{}");
}

// An upload counts as done only with status 200 and a usable id, so id 0 with 200 and id 5 with
// 201 are both refused. The site's "error" text is appended when there is one; otherwise the
// message ends with the space after the status.
TEST(Upload, Refusals) {
  const struct {
    const char* name;
    HttpResponse answer;
    const char* want;
  } cases[] = {
      {"id 0 with 200", HttpResponse::Json(R"({"id":0})"), "envoi au site refusé : HTTP 200 "},
      {"413 with a reason", HttpResponse::Json(R"({"error":"fichier trop gros"})", 413),
       "envoi au site refusé : HTTP 413 fichier trop gros"},
      {"201 with an id", HttpResponse::Json(R"({"id":5})", 201), "envoi au site refusé : HTTP 201 "},
      {"500 not JSON", HttpResponse::Text("oops", 500), "envoi au site refusé : HTTP 500 "},
      {"answer over 64 KiB is not decoded",
       HttpResponse::Json(R"({"id":5,"pad":")" + std::string(70000, 'x') + "\"}"),
       "envoi au site refusé : HTTP 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.SetToken("tok");
    site.Script("POST", "/api/worker/jobs/8/files", {c.answer});
    EXPECT_THAT(Upload(Context(), site.Url(), "tok", 8, "image/png", "X", "", "", OrderedJson::object()),
                ErrorHasMessage(c.want));
  }
}

// Each call returns the list as it stands afterwards, together with an optional error, so a caller
// can refresh its view without a second request.
TEST(Allow, ListAddRemove) {
  FakeSite site;
  site.SetToken("tok");
  site.AddAccount("zoe");
  site.SetAllowMax(2);

  auto empty = Allowed(Context(), site.Url(), "tok");
  ASSERT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.list.entries.empty());
  EXPECT_EQ(empty.list.max, 2);

  auto added = AllowAdd(Context(), site.Url(), "tok", "zoe");
  ASSERT_FALSE(added.error.has_value()) << added.error->message();
  auto added2 = AllowAdd(Context(), site.Url(), "tok", "amie@example.com");
  ASSERT_FALSE(added2.error.has_value());
  // Entries are numbered by the site and typed by it as account name or e-mail address. Removal
  // goes by that number, not by the text.
  EXPECT_THAT(added2.list.entries, ElementsAre(AllowEntry{1, "pseudo", "zoe"}, AllowEntry{2, "email", "amie@example.com"}));

  auto listed = Allowed(Context(), site.Url(), "tok");
  ASSERT_FALSE(listed.error.has_value());
  EXPECT_EQ(listed.list, added2.list);

  auto removed = AllowRemove(Context(), site.Url(), "tok", 1);
  ASSERT_FALSE(removed.error.has_value());
  EXPECT_THAT(removed.list.entries, ElementsAre(AllowEntry{2, "email", "amie@example.com"}));
  auto reqs = site.Requests("/api/worker/allow");
  // Five requests reach this path: list, add, add, list, remove. The last is therefore the
  // removal, and index 1 is the first addition.
  EXPECT_EQ(reqs.back().body, R"({"action":"remove","id":1})");
  EXPECT_EQ(reqs[1].body, R"({"action":"add","entry":"zoe"})");
  EXPECT_EQ(*header(reqs[0], "Accept"), "application/json");
  EXPECT_EQ(*header(reqs[0], "Authorization"), "Bearer tok");
}

// The list has room for one entry and zoe fills it. The other codes still appear although the list
// is full, so "full" shows up only for max, an existing account that is not yet listed. "ZOE"
// counts as a duplicate, so names are compared without regard to case.
TEST(Allow, SiteRefusalCodes) {
  FakeSite site;
  site.SetToken("tok");
  site.SetOwner("moi");
  site.AddAccount("zoe");
  site.AddAccount("max");
  site.SetAllowMax(1);
  ASSERT_FALSE(AllowAdd(Context(), site.Url(), "tok", "zoe").error.has_value());
  const struct {
    const char* entry;
    const char* code;
  } cases[] = {
      {"", "empty"}, {"pas@valide", "email"}, {"inconnu", "pseudo"}, {"moi", "self"}, {"ZOE", "dup"}, {"max", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto reply = AllowAdd(Context(), site.Url(), "tok", c.entry);
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->message(), std::string("liste refusée : ") + c.code);
    // A refusal with a code has its own kind, and the code can be read separately from the
    // message, so callers need not parse the text.
    EXPECT_EQ(reply.error->kind(), ErrorKind::Refused);
    EXPECT_EQ(reply.error->code(), c.code);
    // The refusal still carries the site's list.
    EXPECT_THAT(reply.list.entries, ElementsAre(AllowEntry{1, "pseudo", "zoe"}));
  }
}

// Covers failures without a refusal code. A 422 that lacks "error" stays a plain HTTP error,
// though its list is still read.
TEST(Allow, OtherFailures) {
  FakeSite site;
  site.SetToken("tok");
  site.Script("POST", "/api/worker/allow", {HttpResponse::Json(R"({"entries":[],"max":5})", 422)});
  auto no_code = AllowAdd(Context(), site.Url(), "tok", "x");
  ASSERT_TRUE(no_code.error.has_value());
  EXPECT_EQ(no_code.error->message(), "HTTP 422");
  EXPECT_EQ(no_code.error->kind(), ErrorKind::Http);
  EXPECT_EQ(no_code.list.max, 5);

  auto unauthorized = Allowed(Context(), site.Url(), "wrong");
  ASSERT_TRUE(unauthorized.error.has_value());
  EXPECT_EQ(unauthorized.error->message(), "HTTP 401");

  // Here the status is fine but "entries" has the wrong type. The error names the field, and the
  // maximum is still filled in, so one bad field does not discard the rest of the answer.
  site.Script("GET", "/api/worker/allow", {HttpResponse::Json(R"({"entries":"no","max":4})")});
  auto bad = Allowed(Context(), site.Url(), "tok");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_THAT(bad.error->message(), HasSubstr("entries"));
  EXPECT_EQ(bad.list.max, 4);
}

// Repeats the start of the pairing over TLS. The certificate is accepted only because the
// environment at the top of the tests installed the test authority before the client was created.
TEST(Tls, PairingOverHttps) {
  FakeSite site(::gw::testing::FakeSiteOptions{.tls = true});
  ASSERT_THAT(site.Url(), ::testing::StartsWith("https://"));
  site.SetPairStart("dev-s", "U-S", 2);
  auto start = Begin(Context(), site.Url(), "n", "windows", "1");
  ASSERT_THAT(start, IsOk());
  EXPECT_EQ(start->device_code, "dev-s");
}

}  // namespace
}  // namespace gw::link
