/*
 * Receives host messages one at a time, parses each as a protobuf payload and dispatches on its
 * type to the seams, answering app id requests and heartbeats over the same client. Seams run on
 * the loop's own thread, so the next message waits until the current one is handled. A message
 * that cannot be parsed is skipped, while the end of input or a long run of failed reads calls
 * Exit and returns.
 */
#include "plugin/loop.h"

#include <algorithm>
#include <thread>

#include "logging/log.h"
#include "plugin/v1/plugin.pb.h"

namespace plugin {

namespace pb = vyr::plugin::v1;

namespace {

// The payload as the log shows it: {"Type":n,"Data":"..."}, zero values left out.
logging::Json payloadJson(const pb::Payload& p) {
  logging::Json j = logging::Json::object();
  if (p.type() != 0) j["Type"] = static_cast<int>(p.type());
  if (!p.data().empty()) j["Data"] = p.data();
  return j;
}

void reply(client::Client& c, PayloadType type, const std::string& data) {
  (void)c.Send(EncodePayload(type, data));  // send errors are ignored
}

}  // namespace

std::string EncodePayload(PayloadType type, const std::string& data) {
  pb::Payload p;
  p.set_type(static_cast<pb::PayloadType>(type));
  p.set_data(data);
  return p.SerializeAsString();
}

std::string StatePayload(const Status& status) {
  // The status is JSON inside a JSON string: it is serialised first, then placed as text in the
  // command's data field, so the host has to decode twice.
  return EncodePayload(PayloadType::Command, ToJson(CommandData{std::string(kCommandState), ToJson(status)}));
}

errors::Error SendState(client::Client& c, const Status& status) { return c.Send(StatePayload(status)); }

void RunMessageLoop(std::shared_ptr<client::Client> c, LoopSeams seams) {
  if (!seams.Sleep) seams.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  int failures = 0;
  auto retry = kFirstReadRetry;
  for (;;) {
    auto msg = c->Receive();
    if (!msg.ok()) {
      const bool eof = client::IsEOF(msg.error());
      // A handle that keeps failing would otherwise fill the log and spin:
      // one record per run of failures, a growing pause, then the end.
      if (eof || failures == 0) logging::Error().Err(msg.error()).Msg("receive msg error");
      // End of input stops at once. Other errors pause for 10, 20, 40, 80, 160, 320, 640, 1000 and
      // 1000 ms, and the tenth failure in a row ends the loop without a pause.
      if (eof || ++failures >= kMaxReadFailures) {
        if (seams.Exit) seams.Exit();
        return;
      }
      seams.Sleep(retry);
      retry = std::min(retry * 2, kMaxReadRetry);
      continue;
    }
    // A successful read ends the run of failures, even if the message then fails to parse, so the
    // next error is logged again and starts from the short pause.
    failures = 0;
    retry = kFirstReadRetry;
    pb::Payload p;
    if (!p.ParseFromString(*msg)) {
      logging::Error()
          .Err(errors::Error::New("proto: cannot parse invalid wire-format data"))
          .Msg("invalid payload data");
      continue;
    }
    // Switching on the integer lets type numbers outside the enum reach default, where they are
    // ignored.
    switch (static_cast<int>(p.type())) {
      case static_cast<int>(PayloadType::Start): {
        StartReq req;
        if (FromJson(p.data(), req)) break;  // an undecodable body is ignored silently
        if (seams.StartVyr) seams.StartVyr(kLoginMethodCode, req.Code, false);
        break;
      }
      case static_cast<int>(PayloadType::Restart): {
        // Only the type: the body carries the sign-in code.
        logging::Info().Int("payload", p.type()).Msg("receive restart payload");
        StartReq req;
        if (auto err = FromJson(p.data(), req)) {
          logging::Error().Err(err).Msg("invalid restart data");
          break;
        }
        if (seams.RestartVyr) seams.RestartVyr(kLoginMethodCode, req.Code);
        break;
      }
      case static_cast<int>(PayloadType::Stop):
        logging::Info().Json("payload", payloadJson(p)).Msg("receive stop payload");
        // Stop does not leave the loop: reading goes on until the input ends, which calls Exit
        // again. Exit must therefore tolerate more than one call.
        if (seams.Exit) seams.Exit();
        break;
      case static_cast<int>(PayloadType::Command): {
        logging::Info().Json("payload", payloadJson(p)).Msg("receive command payload");
        CommandData cmd;
        if (auto err = FromJson(p.data(), cmd)) {
          logging::Error().Err(err).Msg("invalid command data");
          break;
        }
        if (cmd.Type == kCommandAppIdReq) {
          std::string app_id = seams.GetAppId ? seams.GetAppId() : "";
          reply(*c, PayloadType::Command,
                ToJson(CommandData{std::string(kCommandAppIdRes), ToJson(AppIdRes{app_id})}));
        }
        break;
      }
      case static_cast<int>(PayloadType::PluginHeartBeat): {
        auto log = logging::Debug();
        // The enabled check avoids building the JSON for frequent heartbeats when debug logging is
        // off.
        if (log.Enabled()) log.Json("payload", payloadJson(p)).Msg("receive heartBeat payload");
        reply(*c, PayloadType::PluginHeartBeat, "succeed");
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace plugin
