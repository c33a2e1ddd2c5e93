import { describe, expect, it } from "vitest";
import { GB, formatBytes, formatGB, formatUptime, isKeyDate, keyRemainingGB, keySpentGB, type Key } from "./format";

const key = (fields: Partial<Key>): Key => ({ name: "k", ...fields });

describe("traffic of a key", () => {
  it.each<[string, Partial<Key>, string | null, string | null]>([
    ["limit 10 GB, 3 GB spent", { traffic_limit_gb: 10, traffic_spent_bytes: 3 * GB }, "7.00", "3.00"],
    ["remaining bytes win over the limit", { traffic_limit_gb: 10, traffic_spent_bytes: 3 * GB, traffic_remaining_bytes: 5_000_000 }, "0.005", "3.00"],
    ["unlimited with 2 GB spent", { traffic_infinite: true, traffic_limit_gb: 10, traffic_spent_bytes: 2 * GB }, null, "2.00"],
    ["nothing spent, no limit", { traffic_limit_gb: null }, null, null],
    ["limit as text", { traffic_limit_gb: "5", traffic_spent_bytes: 0 }, "5.00", null],
    ["empty limit", { traffic_limit_gb: "", traffic_spent_bytes: GB }, null, "1.00"],
    ["zero limit", { traffic_limit_gb: 0, traffic_spent_bytes: GB }, null, "1.00"],
    ["overspent stops at zero", { traffic_limit_gb: 1, traffic_spent_bytes: 2 * GB }, "0.00", "2.00"],
    ["remaining null falls back to limit minus spent", { traffic_limit_gb: 2, traffic_spent_bytes: GB / 2, traffic_remaining_bytes: null }, "1.50", "0.50"],
  ])("%s", (_, fields, remaining, spent) => {
    expect(keyRemainingGB(key(fields))).toBe(remaining);
    expect(keySpentGB(key(fields))).toBe(spent);
  });

  it.each<[unknown, string]>([
    [0, "0.00"],
    [1, "0.000"],
    [0.01 * GB, "0.01"],
    [0.0099 * GB, "0.010"],
    [GB * 1.234, "1.23"],
    ["not a number", "0.00"],
    [undefined, "0.00"],
  ])("formatGB(%s) is %s", (bytes, text) => {
    expect(formatGB(bytes)).toBe(text);
  });
});

describe("isKeyDate", () => {
  it.each<[unknown, boolean]>([
    ["15.01.2026", true],
    [" 15.01.2026 ", true],
    ["29.02.2024", true],
    ["29.02.2025", false],
    ["31.02.2025", false],
    ["31.04.2026", false],
    ["0.01.2026", false],
    ["15.13.2026", false],
    ["15.01", false],
    ["15.01.2026.1", false],
    ["aa.01.2026", false],
    ["15..2026", false],
    ["traffic", false],
    ["TRAFFIC", false],
    ["", false],
    ["   ", false],
    [undefined, false],
  ])("%j is %s", (date, ok) => {
    expect(isKeyDate(date)).toBe(ok);
  });
});

describe("formatBytes", () => {
  it.each<[unknown, string]>([
    [500, "500 B"],
    [0, "0 B"],
    [1536, "1.5 KiB"],
    [1024 * 1024, "1.0 MiB"],
    [3_000_000 / 1.5, "1.9 MiB"],
    [5 * 1024 ** 4, "5120.0 GiB"],
    [undefined, "—"],
    [Number.NaN, "—"],
    ["12", "—"],
  ])("%s is %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("formatUptime", () => {
  it.each<[unknown, string]>([
    [65, "01:05"],
    [3900, "1h 5m"],
    [3599.9, "59:59"],
    [0, "00:00"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
    [90061, "25h 1m"],
  ])("%s seconds show %s", (s, text) => {
    expect(formatUptime(s)).toBe(text);
  });
});
