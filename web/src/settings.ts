// Addresses fixed when the program is built (see web/page.cmake).
export const helpUrl: string = import.meta.env.VITE_VARNELL_HELP_URL || "https://docs.corvane.example/varnell/help";
export const accessRequestUrl: string =
  import.meta.env.VITE_VARNELL_ACCESS_REQUEST_URL || "https://access.corvane.example/request";
