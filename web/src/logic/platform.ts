// Safari on macOS gets gRPC-web over plain HTTP; every other browser uses WebSocket.
export function prefersHttpTransport(userAgent: string): boolean {
  if (!userAgent.includes("Mac")) return false;
  // Chromium-based and other browsers also say "Safari" in their user agent.
  return /Safari\//.test(userAgent) && !/Chrome\/|Chromium\/|CriOS\/|FxiOS\/|Firefox\/|Edg\/|EdgiOS\/|OPR\//.test(userAgent);
}
