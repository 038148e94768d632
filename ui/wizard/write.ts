// The write: from the request built at the write button to flash_image.
import type { QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import { errorText } from "../bridge/format";
import { queryKeys } from "../bridge/queries";
import type {
  AccessConfig,
  CloudEnrollment,
  EncryptionConfig,
  Release,
  RestoreChoice,
  SshMode,
  TailscaleConfig,
  VexmoradOutcome,
  WifiConfig,
} from "../bridge/types";
import type { WritePhase } from "../debug/actions";
import { isApiKey } from "./rules";

export interface WriteRequest {
  jobId: string;
  sourceKind: "vexmora" | "local";
  release: Release | null;
  localPath: string | null;
  targetDisk: string;
  wifi: WifiConfig | null;
  hostname: string;
  tailscale: TailscaleConfig | null;
  headscaleUser: string;
  access: AccessConfig | null;
  encryption: EncryptionConfig | null;
  cloudKeyServer: boolean;
  fightMode: boolean;
  restore: RestoreChoice | null;
  cloudAccount: string | null;
}

export type CloudResult = { account: string } | { error: string };

export interface WriteOutcome {
  encryption: EncryptionConfig | null;
  cloudCard: string | null;
  cloud: CloudResult | null;
  vexmorad: VexmoradOutcome;
}

export function buildAccess(mode: SshMode, key: string, password: string): AccessConfig | null {
  if (mode === "disabled") return { ssh: "disabled" };
  if (mode === "key-only") return key.trim() === "" ? null : { ssh: "key-only", authorizedKey: key.trim() };
  return password === "" ? null : { ssh: "password", password };
}

export const cardLabel = (hostname: string) => hostname.trim() || "unnamed card";

export function imageQuery(release: Release, jobId: string) {
  return {
    queryKey: queryKeys.image(release.image.download_url),
    queryFn: () => commands.downloadImage(jobId, release.image.download_url, release.image.checksum_url),
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  } as const;
}

export interface WriteHooks {
  client: QueryClient;
  setPhase: (phase: WritePhase) => void;
  touchCard: (touched: boolean) => void;
}

export async function runWrite(request: WriteRequest, hooks: WriteHooks): Promise<WriteOutcome> {
  hooks.touchCard(false);
  const sessionChecked = request.encryption !== null && request.cloudKeyServer;
  if (sessionChecked) await commands.cloudListCards();

  let imagePath: string;
  if (request.sourceKind === "vexmora") {
    if (!request.release) throw "No Vexmora release available.";
    hooks.setPhase({ phase: "downloading", progress: null });
    const image = await hooks.client.fetchQuery(imageQuery(request.release, request.jobId));
    imagePath = image.image_path;
  } else {
    if (!request.localPath) throw "No local image selected.";
    imagePath = request.localPath;
  }

  let encryption = request.encryption;
  let cloudCard: string | null = null;
  if (encryption && sessionChecked) {
    const keyset = await commands.cloudCreateKeyset(cardLabel(request.hostname));
    cloudCard = keyset.id;
    encryption = {
      ...encryption,
      tangServers: [...encryption.tangServers, { url: keyset.url, adv: JSON.stringify(keyset.advertisement) }],
    };
  }

  let tailscale = request.tailscale;
  if (tailscale && isApiKey(tailscale.authKey)) {
    const minted = await commands.mintAuthKey(tailscale.controlServer, tailscale.authKey, request.headscaleUser);
    tailscale = { ...tailscale, authKey: minted };
  }

  let cloudEnroll: CloudEnrollment | null = null;
  let cloud: CloudResult | null = null;
  if (request.cloudAccount !== null) {
    try {
      cloudEnroll = await commands.cloudProvisionDevice(cardLabel(request.hostname));
      cloud = { account: request.cloudAccount };
    } catch (failure) {
      cloud = { error: errorText(failure, "Vexmora Cloud did not answer.") };
    }
  }

  hooks.setPhase({ phase: "flashing", progress: null });
  hooks.touchCard(true);
  const vexmorad = await commands.flashImage({
    jobId: request.jobId,
    imagePath,
    targetDisk: request.targetDisk,
    wifi: request.wifi,
    hostname: request.hostname,
    tailscale,
    access: request.access,
    encryption,
    fightMode: request.fightMode,
    restore: request.restore,
    cloudEnroll,
    initFormat: "cloud-init",
  });
  return { encryption, cloudCard, cloud, vexmorad };
}
