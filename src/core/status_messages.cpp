#include "core/status_messages.h"

namespace core {

const std::map<int, std::string>& StatusMessages() {
  static const auto* table = new std::map<int, std::string>{
      {kStatusSucceed, "隧道正常"},
      {kStatusLocalListenError, "本地监听错误，端口已被占用"},
      {kStatusControllerUnavailable, "隧道建立失败，控制中心服务不可用"},
      {kStatusGatewayUnavailable, "隧道建立失败，网关服务不可用"},
      {kStatusSessionExpiring, "会话即将失效"},
      {kStatusLoginFailed, "用户登录失败"},
      {kStatusUnknown, "未知错误"},
  };
  return *table;
}

std::string StatusMessage(int code) {
  const auto& t = StatusMessages();
  auto it = t.find(code);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace core
