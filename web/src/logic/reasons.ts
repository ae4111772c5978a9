// The client explains itself in English (its status reasons, the errors of
// its calls); the user reads Chinese. One table turns the client's own texts
// into Chinese; the English stays beside it for whoever has to dig further.

/**
 * The client's texts, most specific first: a pattern on the start of the
 * text and its Chinese, where $1, $2 … are the pattern's groups (the port
 * range, the controller's or the gateway's address, the controller's own
 * Chinese words).
 */
export const translations: ReadonlyArray<readonly [RegExp, string]> = [
  // Why the client is in its status.
  [/^no free port in range to listen: (\S+)/, "本地端口 $1 都已被其他程序占用，请关闭占用端口的程序后重新启动翎渡"],
  [/^sign-in at controller (\S+) failed: (?:.*desc = )?(.*\p{Script=Han}.*)$/su, "在控制中心 $1 登录失败：$2"],
  [/^sign-in at controller (\S+) failed/, "在控制中心 $1 登录失败，请检查网络后重新登录"],
  [/^controller (\S+) unavailable/, "无法连接控制中心 $1，请检查网络或联系管理员"],
  [/^gateway (\S+) refused the ticket/, "网关 $1 不接受当前会话，请重新登录"],
  [/^gateway (\S+) did not answer the ticket/, "网关 $1 没有回应，请稍后再试"],
  [/^ticket longer than 255 bytes, not sent to gateway (\S+)/, "会话凭据过长，网关 $1 无法接受，请重新登录"],
  [/^no gateway address for (\S+)/, "$1 没有可用的网关，请联系管理员"],
  [/^udp (\S+): /, "本地 UDP 端口 $1 无法监听，请关闭占用端口的程序后重新启动翎渡"],
  // Errors of the page's calls.
  [/^vpn is not available/, "全局模式不可用：本机的翎渡没有虚拟网卡组件"],
  [/^(\S+): the elevation was refused or cancelled/, "管理员授权被拒绝或已取消，全局模式未开启"],
  [/^exec: "([^"]+)": executable file not found/, "找不到授权程序 $1，无法开启全局模式"],
  [/^fork\/exec (\S+):/, "无法启动授权程序 $1，全局模式未开启"],
  [/^child not connected/, "全局模式的管理进程未连接，请重新切换"],
  [/^no route options: /, "请先登录，再开启全局模式"],
  [/^failed to open tun device/, "无法创建虚拟网卡，全局模式未开启"],
  [/^system proxy tool unavailable: gsettings not found/, "找不到 gsettings，无法设置系统代理"],
  [/^system proxy tool unavailable/, "系统代理设置工具不可用"],
  [/^gsettings set /, "系统代理设置失败"],
  [/^system proxy not applied/, "系统代理设置未生效"],
  [/^unauthorized/, "尚未登录，请先登录"],
];

/** Said when the client's English is not in the table. */
export const untranslated = "客户端报告了错误";

/** What the user reads, and the client's own text when that differs ("" when it does not). */
export interface Reason {
  text: string;
  raw: string;
}

const han = /\p{Script=Han}/u;

export function explain(raw: string): Reason {
  const text = raw.trim();
  if (text === "") return { text: "", raw: "" };
  for (const [pattern, zh] of translations) {
    const m = pattern.exec(text);
    if (m) return { text: zh.replace(/\$(\d)/g, (_, i: string) => m[Number(i)] ?? ""), raw: text };
  }
  // The client's Chinese texts (and the controller's) are for the user already.
  if (han.test(text)) return { text, raw: "" };
  return { text: untranslated, raw: text };
}
