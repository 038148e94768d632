// Remote access: the control server, the key and the Headscale user.
import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { Download, ExternalLink, TriangleAlert } from "lucide-react";
import { commands, track } from "../../bridge/commands";
import { errorText } from "../../bridge/format";
import { openLink } from "../../bridge/framework";
import { queryKeys, useLocalTailscale } from "../../bridge/queries";
import type { KeyWrite } from "../../bridge/types";
import { Button, describedBy } from "../../shell/controls";
import { isApiKey, isControlServerMissing, isControlServerUsable, isHeadscaleApiKey } from "./rules";
import { CopyButton, HelpLine, SegmentedChoice, inputClass, plainInput } from "./parts";

import { DOCS_SITE } from "../../bridge/site";
export { DOCS_SITE };
export const TAILSCALE_KEYS_PAGE = "https://login.tailscale.com/admin/settings/keys";
export const HEADSCALE_APIKEY_COMMAND = "headscale apikeys create --expiration 365d";

export interface RemoteFieldsProps {
  controlServer: string;
  authKey: string;
  authKeyWrittenTo: KeyWrite | null;
  selfHosted: boolean;
  headscaleUser: string;
  effectiveKey: string;
  onSelfHostedChange: (on: boolean) => void;
  onControlServerChange: (text: string) => void;
  onAuthKeyChange: (text: string) => void;
  onHeadscaleUserChange: (name: string) => void;
}

export function keyWrittenTime(at: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  return date.toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

export function RemoteAccessFields(p: RemoteFieldsProps) {
  const missing = isControlServerMissing(p.selfHosted, p.controlServer, p.effectiveKey);
  const unusable = !isControlServerUsable(p.controlServer);
  const serverError = missing
    ? "Enter your control server URL — without it the key is sent to Tailscale, not your server."
    : unusable
      ? "Enter a full URL starting with http:// or https:// — until then remote access is skipped."
      : null;
  const apiKey = isApiKey(p.authKey);
  return (
    <div className="grid gap-3">
      <SegmentedChoice
        label="Control server"
        options={[
          { value: "tailscale", label: "Tailscale" },
          { value: "headscale", label: "Headscale" },
        ]}
        value={p.selfHosted ? "headscale" : "tailscale"}
        onChange={(v) => p.onSelfHostedChange(v === "headscale")}
      />
      {p.selfHosted && (
        <div className="grid gap-1.5">
          <label htmlFor="control-server" className="text-xs font-medium">
            Control server URL
          </label>
          <input
            id="control-server"
            className={inputClass}
            {...plainInput}
            placeholder="https://headscale.example.com"
            value={p.controlServer}
            aria-invalid={serverError !== null}
            aria-describedby={describedBy(serverError !== null && "control-server-error")}
            onChange={(e) => p.onControlServerChange(e.target.value)}
          />
          {serverError && (
            <HelpLine tone="error" id="control-server-error">
              {serverError}
            </HelpLine>
          )}
        </div>
      )}
      <div className="grid gap-1.5">
        <div className="flex items-center justify-between gap-2">
          <label htmlFor="auth-key" className="text-xs font-medium">
            {p.selfHosted ? "API key or pre-auth key" : "API token or pre-auth key"}
          </label>
          {!p.selfHosted && <TailscaleLinks />}
        </div>
        <input
          id="auth-key"
          type="password"
          className={inputClass}
          {...plainInput}
          placeholder={p.selfHosted ? "hskey-api-… or hskey-auth-…" : "tskey-api-… or tskey-auth-…"}
          value={p.authKey}
          aria-describedby={describedBy(p.authKeyWrittenTo && p.authKey.trim() !== "" && "auth-key-reused", "auth-key-help")}
          onChange={(e) => p.onAuthKeyChange(e.target.value)}
        />
        {p.authKeyWrittenTo && p.authKey.trim() !== "" && (
          <div className="flex gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2 text-xs text-amber-500">
            <TriangleAlert className="size-4 shrink-0" />
            <p id="auth-key-reused">
              {`Already written to ${p.authKeyWrittenTo.hostname || "a card"} on ${keyWrittenTime(p.authKeyWrittenTo.at)}. A one-time or short-lived key won't let another card in — paste a fresh one unless this key is reusable.`}
            </p>
          </div>
        )}
        <div id="auth-key-help" className="grid gap-1.5 text-xs text-muted-foreground">
          {keyHelpText(p.selfHosted, apiKey)}
          {p.selfHosted && !apiKey && <HeadscaleApiKeyCommand />}
        </div>
      </div>
      {p.selfHosted && isHeadscaleApiKey(p.authKey) && (
        <HeadscaleUserPicker
          controlServer={p.controlServer}
          apiKey={p.authKey}
          user={p.headscaleUser}
          onUserChange={p.onHeadscaleUserChange}
        />
      )}
    </div>
  );
}

function keyHelpText(headscale: boolean, apiKey: boolean): string {
  if (headscale)
    return apiKey
      ? "Each card gets its own one-time key, valid for 90 days."
      : "Paste an API key and each card gets its own one-time key. Make one on your server with:";
  return apiKey
    ? "Each card gets its own one-time key, valid for 90 days. The token itself lasts at most 90 days — when Tailscale refuses it, generate a new one."
    : "Paste an API access token and each card gets its own one-time key: Get a token opens Tailscale's Keys page, then choose Generate access token. Tokens last at most 90 days. A pasted pre-auth key must still be valid when the drone first boots, and not ephemeral.";
}

function TailscaleLinks() {
  const local = useLocalTailscale();
  return (
    <span className="flex items-center gap-1">
      {local !== null && !local.installed && (
        <Button
          variant="link"
          size="xs"
          onClick={() => {
            track("tailscale_client_download_click");
            void openLink(`${DOCS_SITE}/docs/software/tailscale`);
          }}
        >
          <Download className="size-3" />
          Get Tailscale
        </Button>
      )}
      <Button
        variant="link"
        size="xs"
        onClick={() => {
          track("tailscale_keys_page_click");
          void openLink(TAILSCALE_KEYS_PAGE);
        }}
      >
        <ExternalLink className="size-3" />
        Get a token
      </Button>
    </span>
  );
}

function HeadscaleApiKeyCommand() {
  return (
    <div className="flex items-center gap-1 rounded-md border border-border bg-muted px-2 py-1">
      <code className="min-w-0 flex-1 truncate font-mono text-xs">{HEADSCALE_APIKEY_COMMAND}</code>
      <CopyButton text={HEADSCALE_APIKEY_COMMAND} label="Copy command" />
    </div>
  );
}

interface UserPickerProps {
  controlServer: string;
  apiKey: string;
  user: string;
  onUserChange: (name: string) => void;
}

export function HeadscaleUserPicker({ controlServer, apiKey, user, onUserChange }: UserPickerProps) {
  const server = controlServer.trim();
  const query = useQuery({
    queryKey: queryKeys.headscaleUsers(server, apiKey.trim()),
    queryFn: () => commands.headscaleUsers(controlServer, apiKey),
    enabled: /^https?:\/\/.+/.test(server),
    retry: false,
  });
  const users = query.data;
  useEffect(() => {
    if (!users || users.includes(user)) return;
    const next = users.length === 1 ? users[0] : "";
    if (next !== user) onUserChange(next);
  }, [users, user, onUserChange]);
  // Until the list answers (or when it fails), the stored user is shown as it is.
  const chosen = users === undefined ? user : users.includes(user) ? user : "";
  const face = query.isLoading ? "Loading users…" : "Pick the user drones join as";
  return (
    <div className="grid gap-1.5">
      <label htmlFor="headscale-user" className="text-xs font-medium">
        Headscale user
      </label>
      <select
        id="headscale-user"
        className={inputClass}
        disabled={users === undefined}
        aria-invalid={users !== undefined && chosen === ""}
        aria-describedby={describedBy(query.isError && "headscale-user-error")}
        value={chosen}
        onChange={(e) => onUserChange(e.target.value)}
      >
        {chosen === "" && <option value="">{face}</option>}
        {users === undefined && chosen !== "" && <option value={chosen}>{chosen}</option>}
        {users?.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
      {query.isError && (
        <HelpLine tone="error" id="headscale-user-error">
          {errorText(query.error, "Couldn't list the users on Headscale.")}
        </HelpLine>
      )}
    </div>
  );
}
