import { describe, expect, it } from "vitest";
import { explain, untranslated } from "./reasons";

describe("the client's English in Chinese", () => {
  // Texts as the client writes them, each with what the user reads.
  it.each([
    ["no free port in range to listen: 127.0.0.1:10800-10820", "本地端口 127.0.0.1:10800-10820 都已被其他程序占用，请关闭占用端口的程序后重新启动翎渡"],
    ["sign-in at controller 10.1.2.3:443 failed: rpc error: code = PermissionDenied desc = 授权码无效或已过期", "在控制中心 10.1.2.3:443 登录失败：授权码无效或已过期"],
    ["sign-in at controller 10.1.2.3:443 failed: 用户已被禁用", "在控制中心 10.1.2.3:443 登录失败：用户已被禁用"],
    ["sign-in at controller ctl.example:443 failed: rpc error: code = Unavailable desc = connection refused", "在控制中心 ctl.example:443 登录失败，请检查网络后重新登录"],
    ["controller ctl.example:443 unavailable: dial tcp: i/o timeout", "无法连接控制中心 ctl.example:443，请检查网络或联系管理员"],
    ["gateway gw1.example:443 refused the ticket", "网关 gw1.example:443 不接受当前会话，请重新登录"],
    ["gateway gw1.example:443 did not answer the ticket: EOF", "网关 gw1.example:443 没有回应，请稍后再试"],
    ["no gateway address for app.corp.internal:80", "app.corp.internal:80 没有可用的网关，请联系管理员"],
    ["udp 127.0.0.1:10800: Address already in use", "本地 UDP 端口 127.0.0.1:10800 无法监听，请关闭占用端口的程序后重新启动翎渡"],
    ["vpn is not available", "全局模式不可用：本机的翎渡没有虚拟网卡组件"],
    ["pkexec: the elevation was refused or cancelled (status 126)", "管理员授权被拒绝或已取消，全局模式未开启"],
    ['exec: "pkexec": executable file not found in $PATH', "找不到授权程序 pkexec，无法开启全局模式"],
    ["system proxy tool unavailable: gsettings not found (install libglib2.0-bin, …)", "找不到 gsettings，无法设置系统代理"],
    ["system proxy tool unavailable: No such schema “org.gnome.system.proxy”", "系统代理设置工具不可用"],
    ["gsettings set org.gnome.system.proxy mode: failed to commit changes to dconf", "系统代理设置失败"],
    ["system proxy not applied: org.gnome.system.proxy mode is 'none', want 'manual'", "系统代理设置未生效"],
  ])("%s", (raw, text) => {
    expect(explain(raw)).toEqual({ text, raw });
  });

  it("keeps Chinese as it is, says so for English it does not know, and shows nothing for nothing", () => {
    expect(explain("VPN切换中，请稍后再试")).toEqual({ text: "VPN切换中，请稍后再试", raw: "" });
    expect(explain("something odd: EOF")).toEqual({ text: untranslated, raw: "something odd: EOF" });
    expect(explain("  ")).toEqual({ text: "", raw: "" });
  });
});
