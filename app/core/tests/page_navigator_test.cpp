// The pages on top of the home screen: what opens, what Escape and back close, what each page
// was given, and what a view following the signals would show.
#include <QStringList>
#include <gtest/gtest.h>

#include "appcore/page_navigator.h"

namespace quarlo::app {
namespace {

// What a view that follows only the signals shows: the names of the pages it made, in order.
struct FollowingView {
  explicit FollowingView(PageNavigator& nav) {
    QObject::connect(&nav, &PageNavigator::opened, [this](int id, const QString& name, const QUrl&, const QVariantMap&) {
      made.append({id, name});
    });
    QObject::connect(&nav, &PageNavigator::closed, [this](int id) {
      for (int i = 0; i < made.size(); ++i)
        if (made[i].first == id) {
          EXPECT_EQ(i, made.size() - 1) << "a page closed under another one";
          made.removeAt(i);
          return;
        }
      ADD_FAILURE() << "closed a page that was never opened: " << id;
    });
  }
  QString names() const {
    QStringList n;
    for (const auto& p : made) n << p.second;
    return n.join(' ');
  }
  QList<QPair<int, QString>> made;
};

QString names(const PageNavigator& nav) {
  QStringList n;
  for (const auto& p : nav.pages()) n << p.name;
  return n.join(' ');
}

class PageNavigatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"settings", "help", "check"})
      registry.add(QString::fromLatin1(name), QUrl(QStringLiteral("qrc:/pages/%1.qml").arg(QLatin1String(name))));
  }
  PageRegistry registry;
};

// Each step: an operation, its answer, and the stack afterwards (bottom first).
struct Step {
  const char* op;    // "open NAME", "back", "escape", "close NAME", "closeAll"
  bool answer;
  const char* stack;
};

TEST_F(PageNavigatorTest, OpensAndClosesAsTheStepsSay) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"escape with nothing open is not handled", {{"escape", false, ""}, {"back", false, ""}}},
      {"a name nobody registered opens nothing", {{"open updatecard", false, ""}, {"open settings", true, "settings"}, {"open nope", false, "settings"}}},
      {"a page opens a page; escape closes the top one, then the next",
       {{"open settings", true, "settings"}, {"open check", true, "settings check"},
        {"escape", true, "settings"}, {"escape", true, ""}, {"escape", false, ""}}},
      {"a second press of the same button opens no second page",
       {{"open help", true, "help"}, {"open help", true, "help"}, {"back", true, ""}}},
      {"opening a page that is already open below returns to it",
       {{"open settings", true, "settings"}, {"open check", true, "settings check"},
        {"open settings", true, "settings"}}},
      {"closing a page by name closes what lies above it",
       {{"open help", true, "help"}, {"open check", true, "help check"}, {"close help", true, ""},
        {"close help", false, ""}}},
      {"sign-out closes everything",
       {{"open settings", true, "settings"}, {"open check", true, "settings check"}, {"closeAll", true, ""},
        {"open help", true, "help"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageNavigator nav(&registry);
    FollowingView view(nav);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.op);
      const QString op = QString::fromLatin1(s.op);
      const QString arg = op.section(' ', 1);
      bool answer = true;
      if (op.startsWith("open ")) answer = nav.open(arg);
      else if (op == "back") answer = nav.back();
      else if (op == "escape") answer = nav.escape();
      else if (op.startsWith("close ")) answer = nav.close(arg);
      else if (op == "closeAll") nav.closeAll();
      EXPECT_EQ(answer, s.answer);
      EXPECT_EQ(names(nav).toStdString(), s.stack);
      EXPECT_EQ(view.names().toStdString(), s.stack);
      EXPECT_EQ(nav.depth(), int(nav.pages().size()));
      EXPECT_EQ(nav.current(), nav.pages().empty() ? QString() : nav.pages().back().name);
    }
  }
}

TEST_F(PageNavigatorTest, EachOpeningKeepsWhatItWasGivenUnderItsOwnId) {
  PageNavigator nav(&registry);
  QList<int> ids;
  QList<QUrl> sources;
  QObject::connect(&nav, &PageNavigator::opened, [&](int id, const QString&, const QUrl& source, const QVariantMap& args) {
    ids << id;
    sources << source;
    EXPECT_EQ(args, nav.args(id));
  });
  ASSERT_TRUE(nav.open("settings", {{"deviceName", "pc-1"}}));
  ASSERT_TRUE(nav.open("check", {{"deviceName", "pc-1"}, {"from", "settings"}}));
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(sources[0], QUrl("qrc:/pages/settings.qml"));
  EXPECT_EQ(nav.args(ids[1]).value("from").toString(), "settings");
  nav.back();
  EXPECT_TRUE(nav.args(ids[1]).isEmpty()) << "a closed page's arguments are gone";
  // The same page opened again is a new opening, so a view makes it afresh.
  ASSERT_TRUE(nav.open("check"));
  ASSERT_EQ(ids.size(), 3);
  EXPECT_NE(ids[2], ids[1]);
  EXPECT_TRUE(nav.args(ids[2]).isEmpty());
  // A late back arrow of the closed opening closes nothing; the open one's closes itself.
  EXPECT_FALSE(nav.closePage(ids[1]));
  EXPECT_EQ(names(nav), "settings check");
  EXPECT_TRUE(nav.closePage(ids[0]));
  EXPECT_EQ(nav.depth(), 0);
}

TEST_F(PageNavigatorTest, WithoutARegistryNothingOpens) {
  PageNavigator nav;
  EXPECT_FALSE(nav.has("settings"));
  EXPECT_FALSE(nav.open("settings"));
  nav.setRegistry(&registry);
  EXPECT_TRUE(nav.open("settings"));
}

}  // namespace
}  // namespace quarlo::app
