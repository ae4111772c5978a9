#include "cmd/modes.h"

#include <mutex>
#include <thread>

#include "core/exit_queue.h"
#include "eventbus/eventbus.h"
#include "logging/log.h"

namespace cmd {

errors::Error standaloneMode(const Flags& flags, std::vector<std::string>) {
  const ModeHooks& h = Hooks();
  int port = 0;
  if (h.InitStandalone) {
    auto r = h.InitStandalone(flags);
    if (!r.ok()) return r.error();
    port = r.value();
  }
  if (h.OpenDashboard) h.OpenDashboard(port);

  if (!h.RunTray) {
    // No tray to hold the main thread: it waits for the exit request itself.
    if (h.StartSignIn) std::thread(h.StartSignIn).detach();
    core::ExitQueue().Take();
    logging::Info().Msg("stopping");
    if (h.StopVyr) h.StopVyr();
    return {};
  }

  // Task A: the exit request stops the core, then quits the tray once.
  std::thread([stop = h.StopVyr, quit = h.QuitTray] {
    core::ExitQueue().Take();
    logging::Info().Msg("stopping");
    if (stop) stop();
    static std::once_flag quitOnce;
    if (quit) std::call_once(quitOnce, quit);
  }).detach();
  // Task B: the browser sign-in.
  if (h.StartSignIn) std::thread(h.StartSignIn).detach();
  h.RunTray(port);
  return {};
}

errors::Error pluginMode(const Flags& flags, std::vector<std::string>) {
  const ModeHooks& h = Hooks();
  if (h.InitPlugin) {
    auto r = h.InitPlugin(flags);
    if (!r.ok()) return r.error();
  }
  if (h.RunPluginLoop) std::thread(h.RunPluginLoop).detach();
  int code = core::ExitQueue().Take();
  logging::Info().Msg("stopping");
  if (h.StopVyr) h.StopVyr();
  return core::NewExitCodeError(code);
}

errors::Error childMode(const Flags& flags, std::vector<std::string>) {
  const ModeHooks& h = Hooks();
  eventbus::ListenSystemEvents();
  if (h.StartMetricsReporter) h.StartMetricsReporter();
  if (h.NewChild) {
    if (auto err = h.NewChild(flags.port)) return err;
  }
  if (h.ServeChild) {
    std::thread([serve = h.ServeChild] {
      if (auto err = serve()) logging::Error().Err(err).Msg("child ipc stopped");
      core::ExitQueue().PutBlocking(0);
    }).detach();
  }
  core::ExitQueue().Take();
  logging::Info().Msg("stopping");
  if (h.StopTun) h.StopTun();
  if (h.StopIpcChild) h.StopIpcChild();
  return {};
}

namespace {

std::string joined(const std::vector<std::string>& words, const std::string& sep, const std::string& quote) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + quote + words[i] + quote;
  return out;
}

}  // namespace

std::optional<std::string> CompletionScript(const std::string& shell, const std::string& program,
                                            const std::vector<CompletionCommand>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) {
    if (!c.name.empty()) names.push_back(c.name);
  }
  if (shell == "bash") {
    std::string s = "# bash completion for " + program + "\n_" + program + "() {\n";
    s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"\" w words\n";
    s += "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
    s += "    case \"$w\" in " + joined(names, "|", "") + ") cmd=\"$w\";; esac\n  done\n";
    s += "  case \"$cmd\" in\n";
    for (const auto& c : commands) {
      s += "    " + (c.name.empty() ? std::string("\"\"") : c.name) + ") words=\"" +
           joined(c.words, " ", "") + "\";;\n";
    }
    s += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
    s += "complete -F _" + program + " " + program + "\n";
    return s;
  }
  if (shell == "powershell") {
    std::string s = "# powershell completion for " + program + "\n";
    s += "Register-ArgumentCompleter -Native -CommandName '" + program + "' -ScriptBlock {\n";
    s += "  param($wordToComplete, $commandAst, $cursorPosition)\n";
    s += "  $cmd = ''\n  foreach ($e in $commandAst.CommandElements | Select-Object -Skip 1) {\n";
    s += "    if (@(" + joined(names, ", ", "'") +
         ") -contains $e.ToString()) { $cmd = $e.ToString() }\n  }\n";
    s += "  $words = switch ($cmd) {\n";
    for (const auto& c : commands) {
      s += "    '" + c.name + "' { @(" + joined(c.words, ", ", "'") + ") }\n";
    }
    s += "  }\n  $words | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
    s += "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n  }\n}\n";
    return s;
  }
  return std::nullopt;
}

}  // namespace cmd
