/*
 * Pins the sentences shown to the user for HTTP statuses and for network errors. The HTTP checks
 * pass a provider name, status, raw body, optional Retry-After value and model to one function,
 * which picks the sentence by status and adds a detail drawn from the body. The network checks
 * hand-build the error and look at which of its fields reach the text.
 */
#include "llm/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpErrorMessage, EveryStatusRow) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> retry;
    std::string model;
    std::string want;
  };
  const std::string err = R"({"error":{"message":"bad"}})";
  // The detail is the error's message, a plain error string or a top-level message, also when the
  // object sits inside an array. An empty message gives no detail, but an error without any
  // message has the whole body quoted. For 429, the word quota in any case selects the balance
  // sentence and drops the wait. Retry-After counts only as whole seconds: " +5 " gives 5, while a
  // date, a negative number, a lone sign or an overflowing value is ignored.
  const Case cases[] = {
      {401,
       err,
       {},
       "m",
       "P rejected the API key (HTTP 401). Check it in Settings > Cloud providers. (bad)"},
      {402,
       "",
       {},
       "m",
       "P says the account has insufficient balance or credits (HTTP 402). Top it up on the "
       "provider's billing page."},
      {403,
       err,
       {},
       "m",
       "P refused the request (HTTP 403): the key may lack access to this model or region. (bad)"},
      {404,
       err,
       {},
       "gpt-4o",
       "P could not find the model \"gpt-4o\" (HTTP 404). Check the model name and base URL. "
       "(bad)"},
      {404,
       "",
       {},
       "",
       "P could not find that endpoint (HTTP 404). Check the model name and base URL."},
      {429, R"({"error":{"message":"You exceeded your current QUOTA"}})", "30", "m",
       "P says the quota or balance is used up (HTTP 429). (You exceeded your current QUOTA)"},
      {429, "Slow down", "30", "m",
       "P rate limit reached (HTTP 429). Retry after 30 s. (Slow down)"},
      {429, "", " +5 ", "m", "P rate limit reached (HTTP 429). Retry after 5 s."},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", "m", "P rate limit reached (HTTP 429)."},
      {429, "", "-5", "m", "P rate limit reached (HTTP 429)."},
      {429, "", "+", "m", "P rate limit reached (HTTP 429)."},
      {429, "", "99999999999999999999", "m", "P rate limit reached (HTTP 429)."},
      {500, "", {}, "m", "P had a server error (HTTP 500); try again shortly."},
      {503,
       "upstream down\n",
       {},
       "m",
       "P had a server error (HTTP 503); try again shortly. (upstream down)"},
      {418, "", {}, "m", "P: (HTTP 418)"},
      {400, R"({"message":"bad field"})", {}, "m", "P: bad field (HTTP 400)"},
      {400, R"({"error":"plain"})", {}, "m", "P: plain (HTTP 400)"},
      {400, R"([{"error":{"message":"in array"}}])", {}, "m", "P: in array (HTTP 400)"},
      {400, R"({"error":{"message":""},"x":1})", {}, "m", "P: (HTTP 400)"},
      {400, R"({"error":{"code":5}})", {}, "m", R"(P: {"error":{"code":5}} (HTTP 400))"},
  };
  for (const auto& c : cases) {
    // The function takes a view, so the optional string is converted by hand. The view points into
    // the cases array, which outlives the call.
    std::optional<std::string_view> retry;
    if (c.retry) retry = *c.retry;
    EXPECT_EQ(
        llm::http_error_message("P", static_cast<std::uint16_t>(c.status), c.body, retry, c.model),
        c.want)
        << c.status << " " << c.body;
  }
}

TEST(HttpErrorMessage, DetailIsCutToThreeHundredCharacters) {
  std::string body;
  for (int i = 0; i < 1000; ++i)
    body += "é";
  // Each é takes two bytes, so 300 characters are 600 bytes. A limit counted in bytes would stop
  // at 150 of them.
  const std::string want = "P: " + body.substr(0, 600) + " (HTTP 400)";
  EXPECT_EQ(llm::http_error_message("P", 400, body, std::nullopt, ""), want);
}

TEST(HttpErrorMessage, QuotedBodyIsValidUtf8) {
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, written here as EF BF BD.
  EXPECT_EQ(llm::http_error_message("P", 400, "\xff oops", std::nullopt, ""),
            "P: \xEF\xBF\xBD oops (HTTP 400)");
}

TEST(NetError, ConnectTimeoutOther) {
  net::Error connect{
      .kind = net::ErrorKind::Connect, .message = "x", .cause = "Connection refused"};
  // The cause is what appears in brackets; the message "x" is not used for this kind.
  EXPECT_EQ(llm::net_error("P", connect),
            "Could not connect to P (Connection refused). Check your internet connection and the "
            "base URL.");
  EXPECT_EQ(llm::net_error("P", {.kind = net::ErrorKind::Timeout, .timed_out = true}),
            "P did not respond in time.");
  // A connect time-out is still a failure to connect.
  connect.timed_out = true;
  EXPECT_EQ(llm::net_error("P", connect).rfind("Could not connect to P (", 0), 0u);
  net::Error other{.kind = net::ErrorKind::Other, .message = "broken pipe for url (x)"};
  // For other kinds the message is quoted, cut before " for url" so that the address does not
  // reach the user.
  EXPECT_EQ(llm::net_error("P", other), "Request to P failed: broken pipe");
}

} // namespace
