#include "core/state.h"

#include <gtest/gtest.h>

#include "core/status_messages.h"

namespace {

TEST(State, SettersStoreBeforePublishingTheFieldName) {
  core::State s(core::StateSettings{"./logs", "./", "plugin", "c:3002", true});
  EXPECT_EQ(s.GetStatus(), 0);
  EXPECT_EQ(s.GetMode(), "plugin");
  EXPECT_TRUE(s.GetInsecure());

  auto q = events::MakeQueue<std::string>(8);
  s.UpdatedEvent.SubscribeChannel(q);
  s.SetStatus(1003);
  s.SetListenPort(10801);
  s.SetMsg("token expired");
  s.SetDetail("gateway 10.0.0.1:443 refused the ticket");

  std::vector<std::string> names;
  std::string name;
  while (q->try_receive([&](boost::system::error_code, std::string n) { name = std::move(n); })) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"status", "listenPort", "msg", "detail"}));
  EXPECT_EQ(s.GetStatus(), 1003);
  EXPECT_EQ(s.GetListenPort(), 10801);
  EXPECT_EQ(s.GetMsg(), "token expired");
  EXPECT_EQ(s.GetDetail(), "gateway 10.0.0.1:443 refused the ticket");
}

TEST(StatusMessages, UnknownCodesHaveNoText) {
  EXPECT_EQ(core::StatusMessage(core::kStatusSessionExpiring), "会话即将失效");
  EXPECT_EQ(core::StatusMessage(0), "");
  EXPECT_EQ(core::StatusMessage(1006), "");
  EXPECT_EQ(core::StatusMessages().size(), 7u);
}

}  // namespace
