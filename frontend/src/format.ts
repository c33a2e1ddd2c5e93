// How keys, traffic, rates and durations are written on screen.

export const GB = 1024 * 1024 * 1024;

export interface Key {
  name: string;
  vpn_name?: string;
  service_name?: string;
  frozen?: boolean;
  traffic_spent_bytes?: number | null;
  traffic_limit_gb?: number | string | null;
  traffic_infinite?: boolean;
  traffic_remaining_bytes?: number | null;
  date?: string;
}

function num(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function formatGB(bytes: unknown): string {
  const gb = num(bytes) / GB;
  return gb > 0 && gb < 0.01 ? gb.toFixed(3) : gb.toFixed(2);
}

export function keyRemainingGB(key: Key): string | null {
  if (key.traffic_infinite === true) return null;
  const limit = key.traffic_limit_gb;
  if (limit === null || limit === undefined || limit === "") return null;
  const limitGB = Number(limit);
  if (!Number.isFinite(limitGB) || limitGB <= 0) return null;
  if (key.traffic_remaining_bytes !== null && key.traffic_remaining_bytes !== undefined) {
    return formatGB(key.traffic_remaining_bytes);
  }
  return formatGB(Math.max(0, limitGB * GB - num(key.traffic_spent_bytes)));
}

export function keySpentGB(key: Key): string | null {
  return num(key.traffic_spent_bytes) > 0 ? formatGB(key.traffic_spent_bytes) : null;
}

// A validity date "day.month.year" that names a real calendar day.
export function isKeyDate(date: unknown): boolean {
  if (typeof date !== "string") return false;
  const trimmed = date.trim();
  if (trimmed === "" || trimmed.toLowerCase() === "traffic") return false;
  const parts = trimmed.split(".");
  if (parts.length !== 3) return false;
  const [day, month, year] = parts.map((p) => (/^\s*\d+\s*$/.test(p) ? Number(p) : NaN));
  if (![day, month, year].every((n) => Number.isInteger(n) && n > 0)) return false;
  const d = new Date(Date.UTC(2000, 0, 1));
  d.setUTCFullYear(year, month - 1, day);
  return d.getUTCFullYear() === year && d.getUTCMonth() === month - 1 && d.getUTCDate() === day;
}

const UNITS = ["B", "KiB", "MiB", "GiB"];

export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || Number.isNaN(value)) return "—";
  let v = value;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${unit === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[unit]}`;
}

export function formatUptime(seconds: unknown): string {
  const n = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const two = (x: number) => String(x).padStart(2, "0");
  if (n >= 3600) return `${Math.floor(n / 3600)}h ${Math.floor((n % 3600) / 60)}m`;
  return `${two(Math.floor(n / 60))}:${two(n % 60)}`;
}
