// varnell-sandbox-gateway: the sandbox's stand-in for an organisation gateway.
#include <CLI/CLI.hpp>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "logging/log.h"
#include "sandbox/controller/config.h"
#include "tokens/tokens.h"

namespace {

// Gives nullopt when the file cannot be opened and an empty string for an empty file, so the
// reload loop can tell the two apart.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The routes of the controller's settings with the command line's --host
// entries over them.
sandbox::gateway::Routes routesOf(const sandbox::controller::Config* cfg,
                                  const std::vector<std::pair<std::string, std::string>>& hosts) {
  auto r = cfg ? sandbox::gateway::Routes::FromConfig(*cfg) : sandbox::gateway::Routes{};
  for (const auto& [name, to] : hosts) r.Add(name, to);
  return r;
}

}  // namespace

// Checks all input before anything is bound: unusable settings, hosts, signing key or listen
// address exit with 2, a gateway that cannot start with 1, and a stop by signal with 0.
int main(int argc, char** argv) {
  // Blocked before the pool's threads start, so that sigtimedwait below gets them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. A thread without it could take the signal, whose default action
  // ends the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App app{"Sandbox gateway: TLS, ticket check, SOCKS5 relay"};
  std::string listen = "127.0.0.1:3003";
  std::string cert, key, signing_hex, signing_file;
  app.add_option("--listen", listen, "TCP and UDP address to listen on (host:port)");
  app.add_option("--cert", cert, "PEM certificate chain issued by the sandbox CA")->required();
  app.add_option("--key", key, "PEM private key of the certificate")->required();
  auto* hex = app.add_option("--signing-key", signing_hex, "ticket signing key as hex text");
  auto* file = app.add_option("--signing-key-file", signing_file, "the controller's signing_key_file (its text is the key)");
  hex->excludes(file);
  std::string config_path;
  app.add_option("--config", config_path,
                 "the sandbox controller's settings file: its destinations' names, fake addresses and addresses, "
                 "and its signing key unless one is given above; followed while it changes")
      ->type_name("FILE");
  std::vector<std::string> host_args;
  app.add_option("--host", host_args, "a private name and where it is served: name=address or name=address:port")
      ->type_name("NAME=ADDR");
  bool no_tickets = false;
  app.add_flag("--no-session-tickets", no_tickets, "issue no TLS session tickets: every handshake is a full one");
  CLI11_PARSE(app, argc, argv);

  std::optional<sandbox::controller::Config> cfg;
  std::optional<std::string> cfg_text;
  if (!config_path.empty()) {
    // The text is kept as the baseline that the reload loop compares against, so an unchanged file
    // is not parsed again.
    cfg_text = readText(config_path);
    // A failed read is turned into an error result, so that it and a parse error leave through the
    // same branch.
    auto loaded = cfg_text ? sandbox::controller::ParseConfig(*cfg_text, config_path)
                           : errors::Result<sandbox::controller::Config>(errors::Error::New("cannot open " + config_path));
    if (!loaded) {
      std::cerr << loaded.error().Message() << "\n";
      return 2;
    }
    cfg = std::move(loaded.value());
  }
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const auto& h : host_args) {
    auto eq = h.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == h.size()) {
      std::cerr << "invalid --host " << h << " (want name=address[:port])\n";
      return 2;
    }
    hosts.emplace_back(h.substr(0, eq), h.substr(eq + 1));
  }
  // The key file comes first, then the settings' key if no hex text was given, then the hex text.
  // The choice is made once; a reload replaces the routes but not the key.
  auto signing = [&]() -> errors::Result<std::string> {
    if (!signing_file.empty()) return sandbox::tokens::KeyFromFile(signing_file);
    if (cfg && signing_hex.empty()) return cfg->signingKey;
    return sandbox::tokens::KeyFromHex(signing_hex);
  }();
  if (!signing) {
    std::cerr << "signing key: " << signing.error().Message() << "\n";
    return 2;
  }
  auto ep = [&]() -> std::optional<boost::asio::ip::tcp::endpoint> {
    auto pos = listen.rfind(':');
    if (pos == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(listen.substr(0, pos), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(listen.substr(pos + 1))));
  }();
  if (!ep) {
    std::cerr << "invalid --listen " << listen << "\n";
    return 2;
  }
  sandbox::gateway::Options opts;
  opts.Listen = *ep;
  opts.CertFile = cert;
  opts.KeyFile = key;
  opts.SigningKey = *signing;
  opts.SessionTickets = !no_tickets;
  // hosts is only read here, because each reload lays the same entries over the new settings.
  opts.Routing = routesOf(cfg ? &*cfg : nullptr, hosts);
  auto gw = sandbox::gateway::Start(std::move(opts));
  if (!gw) {
    std::cerr << gw.error().Message() << "\n";
    return 1;
  }
  // Logs the bound endpoint rather than the option's text, so the real port shows when --listen
  // asked for port 0.
  logging::Info().Str("addr", (*gw)->Endpoint().address().to_string()).Int("port", (*gw)->Endpoint().port())
      .Msg("gateway listening");
  // The controller takes up a changed settings file at once; so does its
  // gateway, or a destination added while both run would reach a gateway
  // that does not know it. Its text is compared, as two writes within one
  // clock tick share a modification time. A file that does not parse keeps
  // the routes in force.
  const timespec poll{0, 200'000'000};
  for (;;) {
    // Serves as both the signal check and the 200 ms pause between polls. A signal number ends the
    // loop; a timeout returns -1 and falls through to the file check.
    if (sigtimedwait(&set, nullptr, &poll) >= 0) break;
    if (config_path.empty()) continue;
    auto text = readText(config_path);
    // An unreadable file counts as no change: the routes stay and the next poll tries again.
    if (!text || text == cfg_text) continue;
    // Recorded before parsing, so a broken file is logged once rather than five times a second,
    // and is parsed again only after its text changes.
    cfg_text = text;
    auto next = sandbox::controller::ParseConfig(*text, config_path);
    if (!next) {
      logging::Error().Err(next.error()).Msg("failed to reload settings");
      continue;
    }
    (*gw)->SetRoutes(routesOf(&next.value(), hosts));
    logging::Info().Str("path", config_path).Msg("settings reloaded");
  }
  (*gw)->Close();
  return 0;
}
