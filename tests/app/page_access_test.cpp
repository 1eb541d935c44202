#include "app/page_access.h"

#include <gtest/gtest.h>

namespace kavor::app {
namespace page_access_test {
namespace {

struct Case {
  const char* page;
  bool allowed;
};

void expect_all(const char* app, std::initializer_list<Case> cases) {
  const QUrl app_url(QString::fromLatin1(app));
  for (const Case& c : cases) {
    EXPECT_EQ(page_may_call(QUrl(QString::fromLatin1(c.page)), app_url), c.allowed)
        << c.page << " against " << app;
  }
}

TEST(PageAccess, PagesOfTheApplicationOriginMayCallWhateverTheirPathQueryOrFragment) {
  expect_all("http://127.0.0.1:47810/", {
                                            {"http://127.0.0.1:47810/", true},
                                            {"http://127.0.0.1:47810", true},
                                            {"http://127.0.0.1:47810/c/123?x=1#end", true},
                                            {"HTTP://127.0.0.1:47810/Chat", true},
                                            {"http://127.0.0.1:47810/a/../b", true},
                                        });
  expect_all("https://App.Host/", {
                                      {"https://app.host/", true},
                                      {"https://app.host:443/settings", true},
                                      {"https://APP.HOST/#x", true},
                                  });
}

TEST(PageAccess, LookAlikeHostsUserInfoTricksAndOtherPortsOrSchemesAreRefused) {
  expect_all("http://127.0.0.1:47810/", {
                                            {"http://127.0.0.1.evil.test:47810/", false},
                                            {"http://127.0.0.1:47811/", false},
                                            {"http://127.0.0.1/", false},
                                            {"https://127.0.0.1:47810/", false},
                                            {"ws://127.0.0.1:47810/", false},
                                            {"http://localhost:47810/", false},
                                            {"http://127.0.0.1:47810@evil.test/", false},
                                            {"http://user:pw@127.0.0.1:47810/", false},
                                        });
  expect_all("https://app.host/", {
                                      {"https://app.host.evil.test/", false},
                                      {"https://app-host@evil.test/", false},
                                      {"https://app.host@evil.test/", false},
                                      {"https://evil.test/https://app.host/", false},
                                      {"https://evil.test/?https://app.host/", false},
                                      {"https://app.host:8443/", false},
                                      {"http://app.host/", false},
                                      {"https://app.host./", false},
                                      {"https://xapp.host/", false},
                                  });
}

TEST(PageAccess, DocumentsWithoutAWebUrlOfTheirOwnAreRefused) {
  // A blob: document created by the application shares its origin in the browser, but its URL
  // is not the application URL followed by anything, so it gets no access either.
  expect_all("http://127.0.0.1:47810/",
             {
                 {"blob:http://127.0.0.1:47810/0b4c6c5e-8a43-4e4e-9f53-2a3c1f1f2d10", false},
                 {"filesystem:http://127.0.0.1:47810/temporary/x", false},
                 {"about:blank", false},
                 {"about:srcdoc", false},
                 {"null", false},
                 {"", false},
                 {"file:///etc/passwd", false},
                 {"data:text/html,<script>1</script>", false},
                 {"javascript:alert(1)", false},
                 {"kavor://localhost/index.html", false},
                 {"//127.0.0.1:47810/", false},
                 {"/c/123", false},
             });
  // An invalid application URL lets nobody in.
  EXPECT_FALSE(page_may_call(QUrl(QStringLiteral("http://127.0.0.1:47810/")), QUrl()));
}

TEST(PageAccess, AnApplicationUrlWithAPathAdmitsOnlyPagesBelowIt) {
  expect_all("https://app.host/chat/", {
                                           {"https://app.host/chat/", true},
                                           {"https://app.host/chat/c/1?q#f", true},
                                           {"https://app.host/chat", false},
                                           {"https://app.host/", false},
                                           {"https://app.host/other/chat/", false},
                                           {"https://app.host/chat/../admin", false},
                                           {"https://app.host/chat/%2e%2e/admin", false},
                                       });
}

}  // namespace
}  // namespace page_access_test
}  // namespace kavor::app
