#include "core/state.h"

namespace core {

State::State(StateSettings settings) : settings_(std::move(settings)) {}

std::string State::GetMsg() const {
  std::lock_guard lock(msgMu_);
  return msg_;
}

std::string State::GetDetail() const {
  std::lock_guard lock(msgMu_);
  return detail_;
}

void State::SetStatus(int status) {
  status_.store(status);
  UpdatedEvent.Publish("status");
}

void State::SetListenPort(int port) {
  listenPort_.store(port);
  UpdatedEvent.Publish("listenPort");
}

void State::SetMsg(std::string msg) {
  {
    std::lock_guard lock(msgMu_);
    msg_ = std::move(msg);
  }
  UpdatedEvent.Publish("msg");
}

void State::SetDetail(std::string detail) {
  {
    std::lock_guard lock(msgMu_);
    detail_ = std::move(detail);
  }
  UpdatedEvent.Publish("detail");
}

}  // namespace core
