// The text and JSON forms of what the commands print, as pure functions of
// the client's answers (and the terminal's width), so that their layout is
// tested without a client.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "dashboard/message.pb.h"

namespace ctl {

// What `status` shows: the client's state and its device's status.
struct StatusView {
  int port = 0;
  int pid = 0;  // 0 when the client was found by --port
  vyr::dashboard::State state;
  vyr::dashboard::DeviceStatus device;
  bool haveDevice = false;
  vyr::dashboard::Session session;
  bool haveSession = false;
};

// `width`: the terminal's, 0 for no bound (see RenderPairs).
std::string StatusText(const StatusView& v, int width = 0);
nlohmann::ordered_json StatusJson(const StatusView& v);

std::string ServicesText(const vyr::dashboard::ListVisibleServicesRes& res, int width);
nlohmann::ordered_json ServicesJson(const vyr::dashboard::ListVisibleServicesRes& res);

std::string ConnectionsText(const vyr::dashboard::Connections& res, int width);
nlohmann::ordered_json ConnectionsJson(const vyr::dashboard::Connections& res);

// "1.5 KiB", "12 B", "3.0 MiB".
std::string Bytes(int64_t n);
// "4s", "3m05s", "2h01m".
std::string Age(int64_t seconds);
// UTC "2026-12-18 06:00:00"; "" for an unset time.
std::string TimeText(int64_t unixSeconds);

}  // namespace ctl
