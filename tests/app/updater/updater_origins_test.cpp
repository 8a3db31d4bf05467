// The pinned origin list, the download URL policy and the redirect policy: the installer comes
// only over HTTPS from an origin the build names, with no credentials and no fragment.
#include "velmor/app/updater/updater_origins.hpp"

#include <gtest/gtest.h>

#include "velmor/testing/service_stand_in.hpp"

namespace velmor::app {
namespace {

// Pins the updater's rules about where an installer may come from, down to the text of each
// refusal. The build's comma-separated list becomes a set of exact origins, and such a list then
// decides on the signed download URL and on each redirect hop. The tables cover each decision
// alone. The last test sends a real request through the HTTP client, to show that a refused hop is
// never requested.
constexpr std::string_view kWildcard =
    "Updater origins must be exact HTTPS origins without wildcards.";
// Answers for items without a scheme or host, and for internationalised host names in both the
// xn-- form and the plain one.
constexpr std::string_view kNotOrigin = "An updater origin is not a valid URL origin.";
// Here the item is a valid URL but more than an origin. A lone "?" or "#" counts as a query or
// fragment even with nothing after it, while a single trailing slash is accepted.
constexpr std::string_view kNotExact =
    "Updater origins must be exact HTTPS origins with no credentials, path, query, or fragment.";
// A blank list is an error, not an empty result. A trailing comma is another matter: it leaves an
// empty item, which gets the wildcard text.
constexpr std::string_view kDisabled =
    "Secure updates are disabled because this app was not built with pinned updater origins.";

using Origins = std::vector<std::string>;

// Items are trimmed, normalised, sorted and freed of duplicates. In the first row three items
// become two, with a.example ahead of b.example. In the second, the capitals, the trailing slash
// and the default port 443 fall away, so three spellings become one origin.
TEST(PinnedUpdaterOrigins, ListTable) {
  const struct {
    std::string_view list;
    Origins origins;  // empty: fails with `error`
    std::string_view error;
  } cases[] = {
      {" https://b.example , https://a.example ,https://b.example ",
       {"https://a.example", "https://b.example"},
       ""},
      {"https://Updates.Example.com,https://updates.example.com/,https://updates.example.com:443",
       {"https://updates.example.com"},
       ""},
      {"https://updates.example.com:8443", {"https://updates.example.com:8443"}, ""},
      {"https://[::1]:9443,https://127.0.0.1", {"https://127.0.0.1", "https://[::1]:9443"}, ""},
      {"", {}, kDisabled},
      {" \n", {}, kDisabled},
      {"https://a.example,", {}, kWildcard},
      {"https://a.example,,https://b.example", {}, kWildcard},
      {"https://*.example.com", {}, kWildcard},
      {"https://", {}, kNotOrigin},
      {"updates.example.com", {}, kNotOrigin},
      {"https://xn--bcher-kva.example", {}, kNotOrigin},
      {"https://bücher.example", {}, kNotOrigin},
      {"http://updates.example.com", {}, kNotExact},
      {"https://user@updates.example.com", {}, kNotExact},
      {"https://:secret@updates.example.com", {}, kNotExact},
      {"https://updates.example.com?", {}, kNotExact},
      {"https://updates.example.com#", {}, kNotExact},
      {"https://updates.example.com/#x", {}, kNotExact},
      {"https://updates.example.com/releases", {}, kNotExact},
      // The first failing item ends the operation.
      {"http://a.example,https://*.example", {}, kNotExact},
  };
  for (const auto& c : cases) {
    auto origins = pinned_updater_origins(c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(origins.ok()) << c.list << ": " << origins.error().message();
      EXPECT_EQ(*origins, c.origins) << c.list;
    } else {
      ASSERT_FALSE(origins.ok()) << c.list;
      EXPECT_EQ(origins.error().message(), c.error) << c.list;
    }
  }
}

TEST(SignedDownloadUrl, PolicyTableInOrderOfItsRules) {
  // The port is part of the origin. The mirror matches only with :8443, since leaving the port out
  // means 443, and dl.example.com matches with :443 or without a port but not with :8443.
  const Origins pinned = {"https://dl.example.com", "https://mirror.example.com:8443"};
  const struct {
    std::string_view url;
    std::string_view error;  // empty: allowed
  } cases[] = {
      {"https://dl.example.com/releases/velmor-1.4.0.tar.gz?sig=1&t=2", ""},
      {"https://DL.example.com", ""},
      {"https://dl.example.com:443/x", ""},
      {"https://mirror.example.com:8443/x", ""},
      {"https://dl.example.com/x?", ""},
      {"not a url", "The signed update manifest contains an invalid download URL."},
      {"https://xn--bcher-kva.example/x",
       "The signed update manifest contains an invalid download URL."},
      {"http://dl.example.com/x", "Signed update downloads must use HTTPS."},
      {"ftp://dl.example.com/x", "Signed update downloads must use HTTPS."},
      {"https://user@dl.example.com/x", "Signed update URLs cannot contain embedded credentials."},
      {"https://:pw@dl.example.com/x", "Signed update URLs cannot contain embedded credentials."},
      {"https://dl.example.com/x#", "Signed update URLs cannot contain a fragment."},
      {"https://dl.example.com/x#part", "Signed update URLs cannot contain a fragment."},
      {"https://dl.example.com:8443/x",
       "The signed update URL is outside this app's pinned updater origins."},
      {"https://mirror.example.com/x",
       "The signed update URL is outside this app's pinned updater origins."},
      {"https://evil.example/x",
       "The signed update URL is outside this app's pinned updater origins."},
      // Several rules broken: the first in order answers.
      {"http://user@evil.example/x#f", "Signed update downloads must use HTTPS."},
      {"https://user@evil.example/x#f", "Signed update URLs cannot contain embedded credentials."},
  };
  for (const auto& c : cases) {
    auto url = check_signed_download_url(c.url, pinned);
    if (c.error.empty()) {
      EXPECT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    } else {
      ASSERT_FALSE(url.ok()) << c.url;
      EXPECT_EQ(url.error().message(), c.error) << c.url;
    }
  }
}

TEST(UpdateRedirect, AtMostTwoHopsEachToAPinnedHttpsOrigin) {
  const Origins pinned = {"https://a.example", "https://b.example"};
  const struct {
    std::string_view target;
    // Counts the requests already sent, the first one included. With 1 the first redirect is being
    // judged and with 2 the second, so 3 is past the limit of two hops even for a pinned origin.
    std::size_t requests_made;
    bool allowed;
  } cases[] = {
      {"https://b.example/next", 1, true},
      {"https://a.example/last?x=1", 2, true},
      {"https://a.example/third", 3, false},
      {"http://a.example/x", 1, false},
      {"https://c.example/x", 1, false},
      {"https://a.example:444/x", 1, false},
      {"https://u@a.example/x", 1, false},
      {"https://a.example/x#", 1, false},
      {"/relative", 1, false},
  };
  const RedirectPolicy policy = update_download_redirect_policy(pinned);
  EXPECT_TRUE(policy.follow);
  EXPECT_EQ(policy.max_hops, 2u);
  // Stops the test here, because the loop below calls this callback.
  ASSERT_TRUE(policy.allow_hop);
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_update_redirect(c.target, c.requests_made, pinned), c.allowed)
        << c.target << " after " << c.requests_made;
    // The callback must give the same answer as the plain function, with the pinned origins it was
    // created from.
    EXPECT_EQ(policy.allow_hop(c.target, c.requests_made), c.allowed) << c.target;
  }
}

TEST(UpdateRedirect, ARefusedHopEndsTheTransferWithTheUnsafeRedirectText) {
  testing::ServiceStandIn host;
  host.script("GET", "/installer",
              testing::StandInReply::empty(302).header("Location", host.url() + "/elsewhere"));
  HttpRequest request;
  request.url = host.url() + "/installer";
  request.redirects = update_download_redirect_policy({"https://a.example"});
  auto reply = HttpClient().send(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(update_download_request_error(reply.error()), kUnsafeRedirectText);
  // The hop is refused before it is sent, not after its reply has been received.
  EXPECT_EQ(host.count("GET", "/elsewhere"), 0u);
}

}  // namespace
}  // namespace velmor::app
