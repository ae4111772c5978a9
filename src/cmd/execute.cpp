/*
 * Takes the process from raw arguments to an exit status. Execute builds a Tree, lets
 * lookup::PrepareArgs choose the mode and prepare the arguments, and hands both to run, which
 * parses, sets up folders and logging where the command needs them, and calls the selected body.
 * Parsing writes into the Tree's fields, and run copies the flags to the process-wide ones behind
 * ParsedFlags. Errors travel back as values to Execute, which turns them into a status; an
 * exception that reaches Execute aborts the process.
 */
#include "cmd/execute.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>

#include "cmd/child_guard.h"
#include "cmd/lookup.h"
#include "cmd/mode_hooks.h"
#include "cmd/modes.h"
#include "cmd/signals.h"
#include "cmd/stacktrace.h"
#include "core/exit_queue.h"
#include "ctl/commands.h"
#include "embedded/build_config.h"
#include "logging/log.h"
#include "logging/logging.h"
#include "settings/managed.h"
#include "utils/autostart/autostart.h"
#include "utils/userdirs/userdirs.h"

namespace cmd {
namespace {

constexpr char kRootName[] = "varnell";
// Given to PrepareArgs as the default mode; it has to stay the name of a subcommand registered in
// Tree.
constexpr char kDefaultMode[] = "standalone";

// Allocated on first use and not freed, so a reference from ParsedFlags stays valid even while
// static objects are destroyed at exit.
Flags& parsedFlags() {
  static auto* f = new Flags();
  return *f;
}

// Holds the program's name until Execute stores the chosen mode.
std::string& runMode() {
  static auto* m = new std::string(kRootName);
  return *m;
}

// The command tree. The parser's own commands (help, completion) are
// ordinary commands to the parser but are not looked up when choosing the
// default mode.
struct Tree {
  CLI::App app{"Varnell is a zero trust security software developed by the Corvane Security team.",
               kRootName};
  // The constructor binds the parser's options to the addresses of these members. A Tree therefore
  // has to stay where it was built and outlive the parse, and the functions below take it by
  // reference.
  Flags flags;
  CLI::App* child = nullptr;
  CLI::App* plugin = nullptr;
  CLI::App* standalone = nullptr;
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;
  std::vector<std::string> rest;  // the selected command's remaining arguments
  // The commands for a running client, each with its body.
  ctl::Options ctlOptions;
  // Filled by clientCommand and searched by clientBody. A command missing from this list would be
  // treated by run as one that needs folders and logging.
  std::vector<std::pair<CLI::App*, int (*)(const ctl::Options&)>> ctlCommands;
  // Words a command's completion offers besides its flags.
  std::map<const CLI::App*, std::vector<std::string>> completionWords;

  Tree() {
    // Set before parsing, so the address remains when the option is absent. applyManaged cannot
    // tell from the value whether the user gave it and asks the parser instead.
    flags.controllerAddr = embedded::kDefaultControllerAddr;
    // Options of the root are inherited: a subcommand hands the ones it does
    // not know to the root.
    app.fallthrough();
    app.add_option("-l,--logDir", flags.logDir, "Log Directory")->default_str(userdirs::LogDirHelp());
    app.add_option("-c,--cfgDir", flags.cfgDir, "Configuration File Directory")->default_str(userdirs::CfgDirHelp());
    app.set_version_flag("--version", std::string(embedded::kVersion), "Print the version and exit.");
    app.add_option("--logKeepDays", flags.logKeepDays, "Days to keep hourly log files (0 keeps them all)")
        ->type_name("DAYS")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--logMaxMB", flags.logMaxMB, "Largest size of all log files together, in MiB (0: no bound)")
        ->type_name("MIB")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    // An empty group hides an option from the parser's help, and inheritedOptions and
    // completionTree skip it by the same test. It still parses.
    app.add_option("--controllerAddr", flags.controllerAddr)->group("");
    app.add_flag("--insecure", flags.insecure)->group("");

    // Hidden by its empty group as well, but lookupTree still includes it, so the command can be
    // selected by name.
    child = app.add_subcommand("child");
    child->group("");
    child->add_option("--port", flags.port)->required();
    plugin = app.add_subcommand("plugin", "Start varnell in plugin mode.");
    standalone = app.add_subcommand("standalone", "Start varnell in standalone mode.");
    help = app.add_subcommand("help", "Help about any command");
    completion =
        app.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
    // The remaining words of these commands land in one vector, which run passes to the mode
    // bodies and which helpCommand and completionCommand read.
    for (auto* c : {child, plugin, standalone, help, completion}) c->add_option("args", rest)->group("");
    // The words after "help" name the topic (the parser still takes a word
    // that names a sibling command as that command; helpCommand reads it back).
    help->fallthrough(false);

    app.footer(
        "Modes:\n"
        "  standalone   The client on its own: it opens its dashboard in the browser, signs you in\n"
        "               and shows an icon in the notification area. This mode runs when no command\n"
        "               is given.\n"
        "  plugin       The client driven by a host application over standard input and output;\n"
        "               started by that application, not by hand.\n"
        "\n"
        "Commands for the running client (status, mode, login, logout, services, connections, diag,\n"
        "doctor) find it through its API file; each takes --json, and exits 0 on success, 1 on a\n"
        "failure and 3 when no client runs.\n"
        "\n"
        "Run \"varnell help <command>\" or \"varnell <command> --help\" for a command's options.");
    // inheritedOptions lists what the root holds at the moment of the call, so these footers must
    // come after the root's add_option calls. An option added to the root further down would be
    // missing from them.
    standalone->footer(
        "Opens the dashboard in the browser, signs in through the browser and shows an icon in the\n"
        "notification area. Runs when varnell is started without a command.\n" +
        inheritedOptions());
    plugin->footer(
        "Waits for a host application's commands on standard input and reports on standard output;\n"
        "a host application starts varnell this way.\n" +
        inheritedOptions());
    help->footer("Prints the help of the named command, or of varnell itself.");
    addClientCommands();
    completion->footer(
        "Shells: bash, powershell.\n"
        "  varnell completion bash > /etc/bash_completion.d/varnell\n"
        "  varnell completion powershell | Out-String | Invoke-Expression");
  }

  // Registers what the client commands have in common and pairs the command with its body. They
  // all write into the one ctlOptions. The command is returned so that the caller can add options
  // of its own.
  CLI::App* clientCommand(const char* name, const char* description, int (*body)(const ctl::Options&),
                          const std::string& footer) {
    auto* c = app.add_subcommand(name, description);
    c->group("Client commands");
    c->add_flag("--json", ctlOptions.json, "Print JSON for scripts instead of text");
    c->add_option("--port", ctlOptions.port, "The client's port, when its API file is not at hand")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    c->add_option("--key", ctlOptions.key, "The run's key for --port (default: the API file's)")->type_name("KEY");
    c->footer(footer +
              "\nThe client is found through the API file it writes at start ($XDG_RUNTIME_DIR/varnell/api.json).\n"
              "Exit status: 0 on success, 1 on a failure or a usage error, 3 when no client runs.");
    ctlCommands.emplace_back(c, body);
    return c;
  }

  void addClientCommands() {
    clientCommand("status", "Show the running client's state", ctl::Status,
                  "Shows the port, the mode (off, proxy or global), who is signed in, the VPN and\n"
                  "system-proxy states and the device's compliance.\n");
    auto* mode = clientCommand("mode", "Switch the running client to off, proxy or global mode", ctl::SetMode,
                               "  off      no system setting changes; applications use the proxy port by hand\n"
                               "  proxy    the system proxy points at the client\n"
                               "  global   the VPN carries every application's traffic\n"
                               "Waits until the client reports the new mode (at most --wait seconds).\n");
    // The check rejects other words during parsing, so ctl::SetMode is not called without one of
    // these three.
    mode->add_option("mode", ctlOptions.mode, "off, proxy or global")
        ->required()
        ->check(CLI::IsMember({"off", "proxy", "global"}));
    mode->add_flag("--no-wait", ctlOptions.noWait, "Return once the switch is asked for");
    mode->add_option("--wait", ctlOptions.waitSeconds, "Longest wait for the new mode, in seconds")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    // Repeats the words of the IsMember check; a mode added there has to be added here too, or
    // completion will not offer it.
    completionWords[mode] = {"off", "proxy", "global"};
    auto* login = clientCommand("login", "Sign in: through the browser, or with a code", ctl::Login,
                                "Without --code, opens the sign-in page in the browser and prints its address.\n");
    login->add_option("--code", ctlOptions.code, "Sign in with this code instead of the browser")->type_name("CODE");
    clientCommand("logout", "Sign out", ctl::Logout, "Tells the controller, then signs out.\n");
    clientCommand("services", "List the services you may reach", ctl::Services,
                  "The visible services as the dashboard lists them.\n");
    auto* conns = clientCommand("connections", "List the open tunnelled connections", ctl::Connections,
                                "Local port, destination, gateway, bytes each way and age of each connection.\n");
    conns->add_flag("-w,--watch", ctlOptions.watch, "Refresh the table in place every second (JSON: one line each)");
    auto* diag = clientCommand("diag", "Save the redacted diagnostics bundle", ctl::Diag,
                               "Logs of the last 24 hours, the state, routes and connections, redacted.\n");
    diag->add_option("-o,--output", ctlOptions.output, "The zip file to write [varnell-diag-<time>.zip]")
        ->type_name("FILE");
    clientCommand("doctor", "Check the client's paths and say what to fix", ctl::Doctor,
                  "Checks in order: the client runs; signed in and not about to expire; the controller\n"
                  "answers; each gateway accepts a TLS handshake; a managed name resolves to its address,\n"
                  "and opens through the proxy port in proxy mode; the system proxy points at the client;\n"
                  "the VPN's device is up with its routes; the clock agrees with the controller's.\n"
                  "Prints one line per check: \u2713 passed, \u2717 failed (with what to do), ! a warning,\n"
                  "- does not apply. Exit status 0 when nothing failed.\n");
  }

  // Null means the command is a mode, help, completion or the root, and run goes on to set up
  // folders and logging for those that have a body.
  int (*clientBody(const CLI::App* c) const)(const ctl::Options&) {
    for (const auto& [app, body] : ctlCommands) {
      if (app == c) return body;
    }
    return nullptr;
  }

  // The root's options in the form of the parser's own option list, for the
  // help of the modes that inherit them.
  std::string inheritedOptions() const {
    std::string out = "\nOptions (inherited from varnell):\n";
    for (const auto* o : app.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      // --help is left out because the parser gives each subcommand its own, which the command's
      // option list already shows.
      if (o->get_group().empty() || o->get_name() == "--help") continue;
      std::string names = o->get_name(false, true);
      if (o->get_items_expected_max() > 0) names += " " + o->get_type_name();
      std::string desc = o->get_description();
      if (!o->get_default_str().empty()) desc += " [" + o->get_default_str() + "]";
      // Pads the names to column 30, or by two spaces when they are longer. "-l,--logDir TEXT" has
      // 16 characters and gets 14 spaces; a name of 29 characters grows to 31.
      names.resize(std::max<size_t>(names.size() + 2, 30), ' ');
      out += "  " + names + desc + "\n";
    }
    return out;
  }

  // lookupTree leaves these two out, so run has to recognise their names before it calls a word an
  // unknown command.
  bool isLate(const CLI::App* c) const { return c == help || c == completion; }
};

// Hidden options are kept here, unlike in help and completion, since a user or a parent process
// may still pass them. takesValue records whether the next word can belong to the flag: in
// "--logDir plugin" the word plugin is a folder, not a command.
std::vector<lookup::Flag> flagsOf(const CLI::App* app) {
  std::vector<lookup::Flag> out;
  for (const auto* o : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    lookup::Flag f;
    f.longNames = o->get_lnames();
    f.shortNames = o->get_snames();
    f.takesValue = o->get_items_expected_max() > 0;
    out.push_back(std::move(f));
  }
  return out;
}

// Passes a command's own and inherited flags down to its subcommands, which mirrors the
// fallthrough set on the root: "varnell plugin --logDir x" is valid although plugin does not
// define --logDir.
lookup::Command lookupTree(Tree& t, CLI::App* app, std::vector<lookup::Flag> inherited) {
  lookup::Command c;
  c.name = app->get_name();
  c.flags = flagsOf(app);
  c.flags.insert(c.flags.end(), inherited.begin(), inherited.end());
  // With a filter, get_subcommands goes through the registered commands; without one it returns
  // those the last parse selected. This walk runs before parsing, so it needs the filter.
  for (auto* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (t.isLate(sub)) continue;
    c.subcommands.push_back(lookupTree(t, sub, c.flags));
  }
  return c;
}

std::string helpOf(const CLI::App* app, const std::string& path) {
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// The deepest selected command and its full name ("varnell plugin").
std::pair<CLI::App*, std::string> selected(Tree& t) {
  CLI::App* cur = &t.app;
  std::string path = kRootName;
  // Follows the first selected command at each level. "help plugin" selects both siblings, and
  // taking the first makes help the one that runs. When nothing was selected, the result is the
  // root itself.
  for (auto subs = cur->get_subcommands(); !subs.empty(); subs = cur->get_subcommands()) {
    cur = subs.front();
    path += " " + cur->get_name();
  }
  return {cur, path};
}

// What the parser prints for a failed command: its error prefix, the
// message, then the command's usage.
void reportError(Tree& t, const std::string& message) {
  auto [cmd, path] = selected(t);
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(), helpOf(cmd, path).c_str());
  std::fflush(stderr);
}

// Collects the topic from two places, because the parser splits it: words that name a sibling
// command were selected as commands, the others are in rest. It then walks down the registered
// commands word by word. Without a topic the walk stays at the root and prints its help.
errors::Error helpCommand(Tree& t) {
  CLI::App* cur = &t.app;
  std::string path = kRootName;
  std::vector<std::string> topic;
  for (auto* sub : t.app.get_subcommands()) {
    if (sub != t.help) topic.push_back(sub->get_name());
  }
  topic.insert(topic.end(), t.rest.begin(), t.rest.end());
  for (const auto& name : topic) {
    CLI::App* next = nullptr;
    for (auto* sub : cur->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    // An unknown topic prints the root's help on standard output and returns no error, so the exit
    // status is 0.
    if (!next) {
      std::string words;
      for (const auto& w : topic) words += (words.empty() ? "" : " ") + w;
      std::printf("Unknown help topic [%s]\n%s", words.c_str(), helpOf(&t.app, kRootName).c_str());
      std::fflush(stdout);
      return {};
    }
    cur = next;
    path += " " + name;
  }
  std::printf("%s", helpOf(cur, path).c_str());
  std::fflush(stdout);
  return {};
}

// Produces one entry for the root, under an empty name, and one for each visible command. The
// root's words are its flags followed by the command names.
std::vector<CompletionCommand> completionTree(Tree& t) {
  std::vector<CompletionCommand> out;
  auto words = [](const CLI::App* app) {
    std::vector<std::string> w;
    for (const auto* o : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      if (o->get_group().empty()) continue;
      for (const auto& l : o->get_lnames()) w.push_back("--" + l);
      for (const auto& s : o->get_snames()) w.push_back("-" + s);
    }
    return w;
  };
  auto rootFlags = words(&t.app);
  CompletionCommand root{"", rootFlags};
  for (auto* sub : t.app.get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
    root.words.push_back(sub->get_name());
    auto w = words(sub);
    if (auto extra = t.completionWords.find(sub); extra != t.completionWords.end()) {
      w.insert(w.begin(), extra->second.begin(), extra->second.end());
    }
    // The root's flags are valid after a subcommand too, so they are offered there, behind the
    // command's own words. For mode the list starts with off, proxy and global.
    w.insert(w.end(), rootFlags.begin(), rootFlags.end());
    out.push_back({sub->get_name(), std::move(w)});
  }
  // The root's entry goes in last because its word list grows during the loop, but it takes the
  // first place.
  out.insert(out.begin(), std::move(root));
  return out;
}

errors::Error completionCommand(Tree& t) {
  // No shell named is a request for help and succeeds. An unknown shell is an error, which run
  // prints with the usage. Words after the first are ignored.
  if (t.rest.empty()) {
    std::printf("%s", helpOf(t.completion, std::string(kRootName) + " completion").c_str());
    std::fflush(stdout);
    return {};
  }
  auto script = CompletionScript(t.rest[0], kRootName, completionTree(t));
  if (!script) return errors::Error::New("unknown shell \"" + t.rest[0] + "\" (bash or powershell)");
  std::printf("%s", script->c_str());
  std::fflush(stdout);
  return {};
}

// The user's own folders for the ones the command line leaves out, every
// missing folder made for the user alone. Fails only when there is no
// folder of the user's to take.
errors::Error userFolders(Flags& flags, errors::Error& made) {
  if (flags.logDir.empty() || flags.cfgDir.empty()) {
    auto defaults = userdirs::Defaults();
    if (!defaults.ok()) return errors::Error::Wrap(defaults.error(), "failed to find the user's folders");
    if (flags.logDir.empty()) flags.logDir = defaults->logDir;
    if (flags.cfgDir.empty()) flags.cfgDir = defaults->cfgDir;
  }
  for (const auto& dir : {flags.logDir, flags.cfgDir}) {
    // A folder that cannot be made does not stop the start. The first failure is kept in made,
    // since logging is not set up yet, and run records it after logging::Init.
    if (auto err = userdirs::MakeUserDirs(dir); err && !made) made = err;
  }
  return {};
}

// The managed settings under the command line: each problem is logged and
// leaves that setting to the next source. A standalone client also makes the
// user's login start it or not when the administrator says which; the entry
// starts a standalone client, which a host application's plugin never wants.
void applyManaged(Tree& t, bool standalone) {
  auto loaded = settings::LoadManaged();
  for (const auto& p : loaded.problems) logging::Error().Err(p).Msg("malformed managed settings");
  for (const auto& name : loaded.unknown) {
    logging::Warn().Str("name", name).Str("source", loaded.origin).Msg("unknown managed setting");
  }
  std::optional<std::string> flag;
  // The count tells whether the option was on the command line. The value cannot, as it starts out
  // as the built-in default and a user may pass that same address.
  if (t.app.get_option("--controllerAddr")->count() > 0) flag = t.flags.controllerAddr;
  auto addr = settings::ControllerAddr(flag, loaded.values, embedded::kDefaultControllerAddr);
  auto mode = settings::StartMode(loaded.values);
  auto autostart = settings::Autostart(loaded.values);
  // The outcome is written back into the Tree's flags, so the mode bodies receive the resolved
  // values; run then copies them to the process-wide flags.
  t.flags.controllerAddr = addr.value;
  t.flags.controllerSource = settings::SourceName(addr.source);
  t.flags.startMode = mode.value;
  t.flags.autostart = autostart.value;
  logging::Info()
      .Str("controllerAddr", addr.value)
      .Str("controllerSource", t.flags.controllerSource)
      .Str("startMode", mode.value)
      .Bool("autostart", autostart.value)
      .Msg("settings");
  // A value from another source, such as the default, leaves the user's login entry as it is. A
  // failure to change the entry is logged and the client starts anyway.
  if (standalone && autostart.source == settings::Source::Managed) {
    if (auto done = autostart::Apply(autostart.value); done.ok()) {
      logging::Info().Bool("autostart", autostart.value).Str("result", *done).Msg("autostart set");
    } else {
      logging::Error().Err(done.error()).Bool("autostart", autostart.value).Msg("failed to set autostart");
    }
  }
}

// Parses, initialises logging and runs the selected command's body.
errors::Error run(Tree& t, lookup::Prepared prepared) {
  // Refers into prepared, which lives until run returns; the next line moves out its args and
  // leaves mode intact.
  const std::string& mode = prepared.mode;
  std::vector<std::string> args = std::move(prepared.args);
  // The parser's vector overload takes the arguments last to first: "plugin --logDir x" has to
  // arrive as x, --logDir, plugin.
  std::reverse(args.begin(), args.end());
  // Help and version requests arrive as exceptions derived from ParseError, as does ExtrasError,
  // so the ParseError handler has to come last or it would report them as plain failures.
  try {
    t.app.parse(std::move(args));
  } catch (const CLI::CallForHelp&) {
    auto [cmd, path] = selected(t);
    std::printf("%s", helpOf(cmd, path).c_str());
    std::fflush(stdout);
    return {};
  } catch (const CLI::CallForVersion& v) {
    std::printf("%s\n", v.what());
    std::fflush(stdout);
    return {};
  } catch (const CLI::CallForAllHelp&) {
    auto [cmd, path] = selected(t);
    std::printf("%s", helpOf(cmd, path).c_str());
    std::fflush(stdout);
    return {};
  } catch (const CLI::ExtrasError& e) {
    std::string msg = e.what();
    // The parser's own commands are unknown to the walk but are commands.
    const auto& word = prepared.unknownCommand;
    // For a mistyped word such as "statsu" the parser's message about extra arguments gives way
    // to: unknown command "statsu" for "varnell".
    if (!word.empty() && word != t.help->get_name() && word != t.completion->get_name()) {
      msg = "unknown command \"" + word + "\" for \"" + kRootName + "\"";
    }
    reportError(t, msg);
    return errors::Error::New(msg);
  } catch (const CLI::ParseError& e) {
    reportError(t, e.what());
    return errors::Error::New(e.what());
  }
  // Published here for the client commands and the child, which do not get as far as the second
  // copy below when the launcher hook is set.
  parsedFlags() = t.flags;

  auto [cmd, path] = selected(t);
  if (cmd == &t.app) {  // the root has no body of its own
    std::printf("%s", helpOf(cmd, path).c_str());
    std::fflush(stdout);
    return {};
  }

  // The client commands write no log of their own: they run anywhere, often
  // in a folder of the user's, and report on the terminal.
  if (auto body = t.clientBody(cmd)) {
    int code = body(t.ctlOptions);
    // A code such as 3 travels as an ExitCodeError, which Execute returns as the process status
    // without a log record. Returning here also skips the usage text that reportError would print.
    return code == 0 ? errors::Error() : core::NewExitCodeError(code);
  }

  // onInitialize: after the flags are parsed, before the body. The elevated
  // child checks what its user handed it before it writes a byte.
  if (cmd == t.child && Hooks().LauncherAccount) {
    if (auto err = StartChildLogging(t.flags, mode)) {
      reportError(t, err.Message());
      return err;
    }
  } else {
    // Help and completion pass through here too, so they also create missing folders and open a
    // log.
    errors::Error made;
    if (auto err = userFolders(t.flags, made)) {
      reportError(t, err.Message());
      return err;
    }
    logging::Retention retention;
    retention.maxAge = std::chrono::hours(24) * std::max(0, t.flags.logKeepDays);
    // Shifting by 20 turns MiB into bytes: 100 becomes 104857600. The cast comes first because
    // 4096 MiB is 4294967296 bytes, more than a 32-bit int holds.
    retention.maxBytes = static_cast<uint64_t>(std::max(0, t.flags.logMaxMB)) << 20;
    logging::Init(t.flags.logDir, mode, retention);
    if (made) logging::Error().Err(made).Msg("failed to create the user's folders");
    // Has to follow logging::Init, since it logs what it finds, and precede the mode bodies, which
    // take the resolved flags.
    if (cmd == t.standalone || cmd == t.plugin) applyManaged(t, cmd == t.standalone);
    // Copies the flags again, now with the default folders and the managed settings filled in.
    parsedFlags() = t.flags;
  }

  errors::Error err;
  if (cmd == t.standalone) {
    err = standaloneMode(t.flags, t.rest);
  } else if (cmd == t.plugin) {
    err = pluginMode(t.flags, t.rest);
  } else if (cmd == t.child) {
    err = childMode(t.flags, t.rest);
  } else if (cmd == t.help) {
    err = helpCommand(t);
  } else if (cmd == t.completion) {
    err = completionCommand(t);
  }
  // The failure is shown on the terminal with the command's usage, and still returned so that
  // Execute can set the exit status.
  if (err) reportError(t, err.Message());
  return err;
}

// The log is closed by hand because abort runs no destructors, so the CloseLog in Execute would
// not get its turn. Closing comes after the record is written.
[[noreturn]] void unhandled(logging::Event event) {
  event.Msg("unhandled panic");
  logging::Close();
  std::fputs("panic: unhandled panic\n", stderr);
  std::abort();
}

}  // namespace

// One instance for the whole process, not freed. run looks at LauncherAccount when it starts the
// child, so the hooks have to be filled in before Execute is called.
ModeHooks& Hooks() {
  static auto* h = new ModeHooks();
  return *h;
}

const Flags& ParsedFlags() { return parsedFlags(); }
const std::string& RunMode() { return runMode(); }

// Does the same preparation as Execute on a Tree of its own, then discards it: nothing is parsed
// or run, and the process-wide flags and mode stay unchanged.
lookup::Prepared PrepareCommandLine(std::vector<std::string> args) {
  Tree t;
  return lookup::PrepareArgs(lookupTree(t, &t.app, {}), std::move(args), kDefaultMode);
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(std::move(args));
}

int Execute(std::vector<std::string> args) {
  WatchSignals();
  // Closes the log on each normal return below, after the final error record has been written.
  struct CloseLog {
    ~CloseLog() { logging::Close(); }
  } closeLog;

  errors::Error err;
  // The failure guard: an unexpected failure on this thread while the parser
  // or a mode body runs is written as one panic record, then the process
  // ends abnormally.
  try {
    // Built inside the try so that an exception thrown while registering the options is recorded
    // as well.
    Tree t;
    auto prepared = lookup::PrepareArgs(lookupTree(t, &t.app, {}), std::move(args), kDefaultMode);
    // Stored before run, so that code in a mode body can already read it through RunMode.
    runMode() = prepared.mode;
    err = run(t, std::move(prepared));
  } catch (const errors::Error& e) {
    unhandled(std::move(logging::Panic().Str("stacktrace", CurrentStack()).Err(e)));
  } catch (const std::exception& e) {
    unhandled(std::move(logging::Panic().Str("stacktrace", CurrentStack()).Str("panic", e.what())));
  } catch (...) {
    unhandled(
        std::move(logging::Panic().Str("stacktrace", CurrentStack()).Str("panic", "unknown exception")));
  }

  if (!err) return 0;
  // Checked before logging, because an ExitCodeError carries a status chosen by the command. Other
  // errors are recorded and end with 1.
  if (const auto* exit = err.As<core::ExitCodeError>()) return static_cast<int>(exit->Code);
  logging::Error().Err(err).Msg("exit with error");
  return 1;
}

}  // namespace cmd
