// Plugin mode's message loop and the payloads it exchanges with the host.
//
// The loop is written against small seams so the service core plugs in its
// own StartVyr, RestartVyr, GetAppId and the exit queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin/bodies.h"
#include "plugin/client/client.h"

namespace plugin {

// vyr.plugin.v1.PayloadType values.
enum class PayloadType : int { Start = 0, Restart = 1, Stop = 2, Command = 3, PluginHeartBeat = 4 };

// The login method the host's code is for (the controller protocol's Code).
inline constexpr int32_t kLoginMethodCode = 2;

// A serialised vyr.plugin.v1.Payload.
std::string EncodePayload(PayloadType type, const std::string& data);
// The Command payload that pushes a status change to the host.
std::string StatePayload(const Status& status);
// Sends the status push; send errors are the caller's to ignore.
errors::Error SendState(client::Client& c, const Status& status);

struct LoopSeams {
  // Blocking sign-in calls of the service core.
  std::function<void(int32_t method, std::string code, bool browser)> StartVyr;
  std::function<void(int32_t method, std::string code)> RestartVyr;
  std::function<std::string()> GetAppId;
  // Puts 0 on the exit queue.
  std::function<void()> Exit;
  // Waits between reads that failed; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> Sleep;
};

// Reads that fail one after another (a closed or invalid handle) end the loop
// after this many, waiting longer before each retry.
inline constexpr int kMaxReadFailures = 10;
inline constexpr std::chrono::milliseconds kFirstReadRetry{10};
inline constexpr std::chrono::milliseconds kMaxReadRetry{1000};

// Reads and handles messages one at a time until the input ends or can no
// longer be read (then Exit is called and the loop returns). Blocks: run it
// on a thread of its own.
void RunMessageLoop(std::shared_ptr<client::Client> c, LoopSeams seams);

}  // namespace plugin
