// Facts about the maker's products that the page shows or links to. They are page build settings
// (VITE_VEXMORA_* in the environment of `npm run build`); the defaults are the maker's.
const env = import.meta.env;

export const DOCS_SITE: string = env.VITE_VEXMORA_DOCS_SITE || "https://vexmora.com";

// The device's fallback Wi-Fi hotspot password, as the image ships it.
export const HOTSPOT_PASSWORD: string = env.VITE_VEXMORA_HOTSPOT_PASSWORD || "quillmote";
