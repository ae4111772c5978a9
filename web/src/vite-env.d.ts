/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_VARNELL_HELP_URL?: string;
  readonly VITE_VARNELL_ACCESS_REQUEST_URL?: string;
}
