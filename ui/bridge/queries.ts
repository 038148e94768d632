import { useCallback } from "react";
import { QueryClient, useQuery, useQueryClient } from "@tanstack/react-query";
import { commands } from "./commands";
import { afterFirstPaint } from "./firstPaint";
import { settingsDefaults, type BackupEntry, type BackupProblem, type LocalTailscale, type Settings } from "./types";

export const queryKeys = {
  settings: ["settings"] as const,
  localTailscale: ["local-tailscale"] as const,
  backups: ["backups"] as const,
  // Under "backups", so that whatever refreshes the backups refreshes this too.
  backupProblems: ["backups", "problems"] as const,
  cloudAccount: ["cloud-account"] as const,
  cloudCards: ["cloud-cards"] as const,
  appVersion: ["app-version"] as const,
  boards: ["boards"] as const,
  releases: (board: string | null) => ["releases", board] as const,
  image: (downloadUrl: string | null) => ["image", downloadUrl] as const,
  unpack: (imagePath: string | null) => ["unpack", imagePath] as const,
  vexmorad: (imageName: string | null) => ["vexmorad", imageName] as const,
  devices: ["devices"] as const,
  runningBoards: ["running-boards"] as const,
  wifi: ["wifi"] as const,
  sshKeys: ["ssh-keys"] as const,
  sshKeyIdentity: (key: string) => ["ssh-key-identity", key] as const,
  headscaleUsers: (controlServer: string, apiKey: string) =>
    ["headscale-users", controlServer, apiKey] as const,
  vexmoraDevices: (urls: string[]) => ["vexmora-devices", urls] as const,
};

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}

export interface SettingsHook {
  settings: Settings;
  loaded: boolean;
  update: (patch: Partial<Settings>) => Promise<boolean>;
}

// The settings query's cache entry doubles as the page's local copy: a patch lands there at
// once, so every screen shows it, and the query is never fetched again.
export function useSettings(): SettingsHook {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: queryKeys.settings,
    queryFn: commands.readSettings,
    staleTime: Infinity,
  });
  const update = useCallback(
    async (patch: Partial<Settings>) => {
      const current = client.getQueryData<Settings>(queryKeys.settings);
      if (current === undefined) return false;
      client.setQueryData<Settings>(queryKeys.settings, { ...current, ...patch });
      try {
        await commands.updateSettings(patch);
        return true;
      } catch {
        return false;
      }
    },
    [client],
  );
  return { settings: query.data ?? settingsDefaults, loaded: query.data !== undefined, update };
}

const localTailscaleLater = afterFirstPaint(() => commands.localTailscale());

export function useLocalTailscale(): LocalTailscale | null {
  const query = useQuery({
    queryKey: queryKeys.localTailscale,
    queryFn: localTailscaleLater,
    refetchInterval: 5000,
    staleTime: 5000,
  });
  return query.data ?? null;
}

const noBackups: BackupEntry[] = [];

export function useBackups(): BackupEntry[] {
  const query = useQuery({ queryKey: queryKeys.backups, queryFn: commands.listBackups });
  return query.data ?? noBackups;
}

const noProblems: BackupProblem[] = [];

export function useBackupProblems(): BackupProblem[] {
  const query = useQuery({ queryKey: queryKeys.backupProblems, queryFn: commands.listBackupProblems });
  return query.data ?? noProblems;
}

export function useCloudAccount() {
  return useQuery({ queryKey: queryKeys.cloudAccount, queryFn: commands.cloudAccount });
}
