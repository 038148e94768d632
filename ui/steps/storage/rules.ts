// Rules of the Storage step: fitting targets and the issues that block writing (Parts 9.103, 9.117).
import type { Board, DiskInfo } from "../../bridge/types";
import type { Issue } from "../../shell/blocks";
import { encryptionIssues, type DerivedSettings, isRemoteUsable, needsHeadscaleUser } from "../access/rules";

export const isUsbTarget = (path: string) => path.startsWith("usb:");

export function boardSocFamily(board: Board | null): "rk356x" | "rk3588" | null {
  if (!board) return null;
  if (board.detail.includes("RK356")) return "rk356x";
  if (board.detail.includes("RK358")) return "rk3588";
  return null;
}

export const fitsBoard = (target: DiskInfo, board: Board | null) =>
  !isUsbTarget(target.path) || board === null || target.path === `usb:${boardSocFamily(board)}`;

export function pickTarget(fitting: DiskInfo[], chosen: string): string {
  if (fitting.some((t) => t.path === chosen)) return chosen;
  return fitting.length === 1 ? fitting[0].path : "";
}

export interface WriteIssueInput {
  imageChosen: boolean;
  target: string;
  fittingCount: number;
  board: Board | null;
  tooSmall: boolean;
  settings: DerivedSettings;
  restore: string[];
  goToStep: (step: 1 | 2 | 3) => void;
}

export function writeIssues(i: WriteIssueInput): Issue[] {
  const s = i.settings;
  const issues: Issue[] = [];
  const to = (step: 1 | 2 | 3) => () => i.goToStep(step);
  if (!i.imageChosen) issues.push({ message: "Pick the operating system to write", fix: to(1) });
  if (i.target === "")
    issues.push({
      message:
        i.fittingCount > 0
          ? "Pick where to write"
          : boardSocFamily(i.board) !== null
            ? "Insert an SD card or connect the board in flashing mode"
            : "Insert an SD card",
    });
  if (i.tooSmall) issues.push({ message: "This card is too small for the image — insert a bigger one" });
  if (!s.rejoins && s.fightMode && !isRemoteUsable(s.effectiveKey, s.effectiveServer))
    issues.push({
      message: "Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in",
      fix: to(3),
    });
  if (needsHeadscaleUser(s.selfHosted, s.effectiveKey, s.headscaleUser))
    issues.push({ message: "Pick the Headscale user the drone joins as", fix: to(3) });
  if (
    s.fightMode &&
    ((s.sshMode === "key-only" && s.sshKey.trim() === "") ||
      (s.sshMode === "password" && s.devicePassword.trim().length < 12))
  )
    issues.push({
      message:
        "Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on",
      fix: to(3),
    });
  for (const e of encryptionIssues(s.encryption)) issues.push({ message: e.message, fix: to(3) });
  for (const message of i.restore) issues.push({ message, fix: to(2) });
  return issues;
}

