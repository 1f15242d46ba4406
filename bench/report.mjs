// Collects the benchmark's measurements (one JSON line each) and writes RESULTS.md and the
// chart's data file.
//   record  RESULTS NAME ours STATUS WALL_US SIMLOG RSSFILE OUTFILE [ANONFILE]
//   peer    RESULTS NAME STATUS PEERJSON SIMLOG
//   same    RESULTS NAME true|false
//   many    RESULTS NAME COUNT STATUS WALL_US TIMEFILE SIM_TICKS CLK_TCK SAME OUTFILE SIMLOG...
//   speed   RESULTS NAME STATUS WALL_US CHOSEN FAILED_RUNGS FLASH REFERENCE_FLASH SIM_OPTIONS
//   write   RESULTS PACKAGEJSON RESULTS.md DATFILE START_LOAD END_LOAD
//   brief   RESULTS PACKAGEJSON   (one line per updater run on standard output)
import fs from "node:fs";
import os from "node:os";

const [cmd, resultsFile, ...rest] = process.argv.slice(2);
const append = (o) => fs.appendFileSync(resultsFile, JSON.stringify(o) + "\n");

// The simulator's last STATS line: bytes each way, their bit times, flash busy time and the
// ideal timeline (the lower bound of the exchange).
function simStats(logFile) {
  const lines = fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8").split("\n") : [];
  const line = lines.filter((l) => l.startsWith("STATS ")).pop();
  if (!line) return null;
  const s = {};
  for (const [, k, v] of line.matchAll(/(\w+)=(\d+)/g)) s[k] = Number(v);
  return s;
}

const fmt = (x, d = 2) => (x === null || x === undefined || Number.isNaN(x) ? "n/a" : x.toFixed(d));

switch (cmd) {
  case "record": {
    const [name, , status, wallUs, simLog, rssFile, outFile, anonFile] = rest;
    const out = fs.existsSync(outFile) ? fs.readFileSync(outFile, "utf8") : "";
    const rss = fs.existsSync(rssFile) ? Number(fs.readFileSync(rssFile, "utf8").trim().split("\n").pop()) : null;
    const anon = anonFile && fs.existsSync(anonFile) ? Number(fs.readFileSync(anonFile, "utf8").trim()) || null : null;
    append({
      kind: "ours", name, status: Number(status), wall_s: Number(wallUs) / 1e6,
      stats: simStats(simLog), rss_kib: rss, anon_kib: anon,
      skipped: out.split("\n").filter((l) => l.includes("already on the module")).length,
      tail: out.split("\n").slice(-3).join(" | "),
    });
    break;
  }
  case "peer": {
    const [name, status, peerJson, simLog] = rest;
    let r = {};
    try {
      r = JSON.parse(fs.readFileSync(peerJson, "utf8").trim().split("\n").pop());
    } catch {
      r = { ok: false };
    }
    append({ kind: "peer", name, status: Number(status), ...r, stats: simStats(simLog) });
    break;
  }
  case "many": {
    // One updater command on COUNT modules: TIMEFILE holds "user system maxrss" of the updater
    // process; SIM_TICKS is the CPU time all the modules' simulators used, in clock ticks.
    const [name, count, status, wallUs, timeFile, simTicks, clkTck, same, outFile, ...simLogs] = rest;
    const time = fs.existsSync(timeFile) ? fs.readFileSync(timeFile, "utf8").trim().split("\n").pop().split(" ") : [];
    const out = fs.existsSync(outFile) ? fs.readFileSync(outFile, "utf8") : "";
    const modules = simLogs.map(simStats);
    append({
      kind: "many", name, count: Number(count), status: Number(status), wall_s: Number(wallUs) / 1e6,
      user_s: time.length >= 2 ? Number(time[0]) : null, sys_s: time.length >= 2 ? Number(time[1]) : null,
      rss_kib: time.length >= 3 ? Number(time[2]) : null,
      sim_cpu_s: Number(simTicks) / Number(clkTck), same: same === "true",
      // The slowest module's ideal timeline: no run on several modules can end before it.
      bound_s: modules.every(Boolean) ? Math.max(...modules.map((m) => m.ideal_us)) / 1e6 : null,
      tail: out.split("\n").slice(-3).join(" | "),
    });
    break;
  }
  case "speed": {
    const [name, status, wallUs, chosen, failed, flash, reference, options] = rest;
    const same = name !== "A0" && fs.existsSync(flash) && fs.existsSync(reference)
      ? Buffer.compare(fs.readFileSync(flash), fs.readFileSync(reference)) === 0 : null;
    append({
      kind: "speed", name, status: Number(status), wall_s: Number(wallUs) / 1e6,
      chosen: Number(chosen) || null, failed_rungs: Number(failed) || 0, same, options,
    });
    break;
  }
  case "same": {
    const [name, equal] = rest;
    append({ kind: "same", name, equal: equal === "true" });
    break;
  }
  case "write": {
    const [pkgJson, mdFile, datFile, startLoad, endLoad] = rest;
    const pkg = JSON.parse(fs.readFileSync(pkgJson, "utf8"));
    const rows = fs.readFileSync(resultsFile, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const ours = Object.fromEntries(rows.filter((r) => r.kind === "ours").map((r) => [r.name, r]));
    const peer = Object.fromEntries(rows.filter((r) => r.kind === "peer").map((r) => [r.name, r]));
    const same = Object.fromEntries(rows.filter((r) => r.kind === "same").map((r) => [r.name, r.equal]));
    const what = {
      S1: "flash package, blank module", S2: "flash same package again",
      S3: "flash, one 4 KiB app page changed", S4: "copy -p fs (520192 bytes)",
      S5: "wifi --ssid", S6: "erase_all",
    };
    const lines = [];
    const dat = [];
    lines.push("# Benchmark results", "");
    lines.push(`Generated by \`./run bench\` on ${new Date().toISOString().slice(0, 16).replace("T", " ")} UTC.`);
    lines.push(`Machine: ${os.cpus()[0]?.model ?? "unknown CPU"}, ${os.cpus().length} cores, ` +
      `${Math.round(os.totalmem() / 2 ** 30)} GiB, ${os.type()} ${os.release()}; node ${process.version}.`);
    lines.push(`Load average (1, 5, 15 min) at the start: ${startLoad}; at the end: ${endLoad}. ` +
      "esp32sim's `--timing real` sleeps for the modelled times, so the figures depend little " +
      "on CPU load, but a loaded machine adds scheduling delays to both clients.", "");
    lines.push(`Module: esp32sim, 4 MB flash, 921600 baud (reads at 230400), --timing real ` +
      "(docs/timing.md).");
    lines.push(`Reference package: ${pkg.package_bytes} bytes (tar.gz), ${pkg.unpacked_bytes} bytes ` +
      `unpacked: bootloader ${pkg.bootloader_bytes} bytes at 0x1000, partition table, application ` +
      `${pkg.app_bytes} bytes (deflates to ${(100 * pkg.app_deflate_ratio).toFixed(1)} %), ` +
      `file-system image ${pkg.fs_bytes} bytes; script: ${pkg.script.script.map((i) => i.join(" ")).join("; ")}.`, "");
    lines.push("| Scenario | updater wall (s) | bytes to module | bytes from module | lower bound (s) | wall / bound | esptool-js wall (s) | updater / esptool-js | same flash |");
    lines.push("|---|---|---|---|---|---|---|---|---|");
    for (const name of ["S1", "S2", "S3", "S4", "S5", "S6"]) {
      const o = ours[name];
      const p = peer[name];
      if (!o) continue;
      const bound = o.stats ? o.stats.ideal_us / 1e6 : null;
      const failed = o.status !== 0 ? ` (status ${o.status})` : "";
      const pw = p && p.ok ? p.wall_s : null;
      lines.push(`| ${name} ${what[name]} | ${fmt(o.wall_s)}${failed} | ${o.stats?.from_host ?? "n/a"} | ` +
        `${o.stats?.to_host ?? "n/a"} | ${fmt(bound)} | ${bound ? fmt(o.wall_s / bound) : "n/a"} | ` +
        `${p ? (p.ok ? fmt(pw) : "failed") : "-"} | ${pw ? fmt(o.wall_s / pw) : "-"} | ` +
        `${name in same ? (same[name] ? "yes" : "NO") : "-"} |`);
      dat.push(`${name} ${fmt(o.wall_s, 3)} ${bound ? fmt(bound, 3) : "NaN"} ${pw ? fmt(pw, 3) : "NaN"}`);
    }
    lines.push("");
    lines.push("Wall time: the `updater` process from start to exit (connect, stub, work, reset). " +
      "esptool-js: its session from `main()` (connect, stub, speed switch) to the last step. " +
      "Bytes: counted by esp32sim on the line. Lower bound: esp32sim's ideal timeline for the " +
      "same bytes: every byte's bit time at the speed in use, plus the flash busy time that " +
      "could not overlap the link (a host that never leaves the line idle).", "");

    const peerRows = ["S1", "S2", "S3", "S6"].filter((n) => peer[n]);
    if (peerRows.length) {
      lines.push("esptool-js per scenario (lower bound of its own exchange, bytes to module):", "");
      for (const n of peerRows) {
        const p = peer[n];
        lines.push(`- ${n}: ${p.ok ? fmt(p.wall_s) + " s" : "failed"}, bound ` +
          `${p.stats ? fmt(p.stats.ideal_us / 1e6) : "n/a"} s, ${p.stats?.from_host ?? "n/a"} bytes to module`);
      }
      lines.push("");
    }

    const cal = peer.CAL;
    const targets = [];
    const check = (label, ok, detail) => targets.push(`| ${label} | ${detail} | ${ok === null ? "not measured" : ok ? "met" : "NOT met"} |`);
    if (cal) {
      const w = cal.ok ? cal.steps?.[0] : null;
      const t = w ? w.wrote_s ?? w.seconds : null;
      lines.push("## Calibration", "");
      lines.push(`esptool-js writing ${pkg.calibration_bytes} bytes (${pkg.calibration_deflated} deflated) ` +
        `at 921600 baud onto a blank module: esptool-js reports "Wrote ... in ${fmt(t, 1)} seconds" ` +
        `(the whole step with MD5 check: ${fmt(w?.seconds, 1)} s). Published figure for a real ESP32: 17.6 s; ` +
        `ratio ${t ? fmt(t / 17.6) : "n/a"} (allowed 0.80 to 1.20).`, "");
      check("calibration within ±20 % of 17.6 s", t ? Math.abs(t / 17.6 - 1) <= 0.2 : null, `${fmt(t, 1)} s`);
    }
    const o1 = ours.S1;
    const b = (n) => ours[n]?.stats ? ours[n].stats.ideal_us / 1e6 : null;
    const ok = (x) => x !== null && x !== undefined && !Number.isNaN(x);
    const r = (x, y) => (ok(x) && ok(y) && y > 0 ? x / y : null);
    // A run that failed measures nothing.
    const wall = (n) => (ours[n]?.status === 0 ? ours[n].wall_s : null);
    const le = (x, lim) => (ok(x) ? x <= lim : null);
    const s1p = peer.S1?.ok ? peer.S1.wall_s : null;
    check("S1 ≤ 1.10 × its lower bound", le(r(wall("S1"), b("S1")), 1.10), fmt(r(wall("S1"), b("S1"))));
    check("S1 ≤ 0.80 × esptool-js", le(r(wall("S1"), s1p), 0.80), fmt(r(wall("S1"), s1p)));
    check("S2 ≤ 0.15 × S1", le(r(wall("S2"), wall("S1")), 0.15), fmt(r(wall("S2"), wall("S1"))));
    check("S3 ≤ 0.25 × S1", le(r(wall("S3"), wall("S1")), 0.25), fmt(r(wall("S3"), wall("S1"))));
    check("S4 ≤ 1.05 × its 230400-baud bound", ours.S4?.status === 0 ? le(r(ours.S4?.wall_s, b("S4")), 1.05) : null,
      ours.S4?.status === 0 ? fmt(r(ours.S4?.wall_s, b("S4"))) : `status ${ours.S4?.status}`);
    const rss = o1?.rss_kib ? o1.rss_kib * 1024 : null;
    const anon = o1?.anon_kib ? o1.anon_kib * 1024 : null;
    check("S1 peak memory ≤ 3 × unpacked package", le(r(rss, pkg.unpacked_bytes), 3),
      `${rss ? (rss / 2 ** 20).toFixed(1) : "n/a"} MiB = ${fmt(r(rss, pkg.unpacked_bytes))} × ${pkg.unpacked_bytes} bytes ` +
      `(peak RSS; of it anonymous memory, the heap and stacks: ${anon ? (anon / 2 ** 20).toFixed(1) : "n/a"} MiB = ` +
      `${fmt(r(anon, pkg.unpacked_bytes))} ×; the rest is program and library code)`);
    const allSame = Object.values(same);
    check("flash files of updater and esptool-js identical", allSame.length ? allSame.every(Boolean) : null,
      Object.entries(same).map(([n, e]) => `${n} ${e ? "same" : "DIFFERENT"}`).join(", ") || "n/a");
    const many = Object.fromEntries(rows.filter((x) => x.kind === "many").map((x) => [x.name, x]));
    const m1 = many.M1;
    const m8 = many.M8;
    if (m1 || m8) {
      const cpu = (m) => (m && ok(m.user_s) && ok(m.sys_s) ? m.user_s + m.sys_s : null);
      lines.push("## Many modules at once", "");
      lines.push("The reference package onto blank modules with one command (`updater --ftdi -p A -p B ... " +
        "flash -t reference.tar.gz`), first onto one module alone (M1), right after onto 8 at once (M8), " +
        "each module its own esp32sim at `--timing real`.", "");
      lines.push("| run | wall (s) | slowest module's lower bound (s) | updater CPU, user + system (s) | " +
        "esp32sims' CPU (s) | updater peak RSS (MiB) | flash identical to S1 |");
      lines.push("|---|---|---|---|---|---|---|");
      for (const m of [m1, m8].filter(Boolean)) {
        lines.push(`| ${m.name}: ${m.count} module${m.count > 1 ? "s" : ""}${m.status ? ` (status ${m.status})` : ""} | ` +
          `${fmt(m.wall_s)} | ${fmt(m.bound_s)} | ${fmt(cpu(m))} | ${fmt(m.sim_cpu_s)} | ` +
          `${m.rss_kib ? (m.rss_kib / 1024).toFixed(1) : "n/a"} | ${m.same ? "yes" : "NO"} |`);
        dat.push(`${m.name} ${fmt(m.wall_s, 3)} ${m.bound_s ? fmt(m.bound_s, 3) : "NaN"} NaN`);
      }
      const good = (m) => m && m.status === 0;
      const ratio = good(m1) && good(m8) ? m8.wall_s / m1.wall_s : null;
      const perModule = good(m1) && good(m8) && cpu(m1) !== null && cpu(m8) !== null
        ? (cpu(m8) - cpu(m1)) / (m8.count - m1.count) : null;
      lines.push("");
      const share = perModule !== null && cpu(m1) ? (100 * perModule) / cpu(m1) : null;
      const together = m8 && cpu(m8) !== null ? cpu(m8) + m8.sim_cpu_s : null;
      const cores = os.cpus().length;
      lines.push(`Wall-time ratio M8 / M1: ${fmt(ratio)}. CPU time of the updater per extra module ` +
        `((M8 - M1) / ${m8 && m1 ? m8.count - m1.count : "n/a"}): ${fmt(perModule, 3)} s, ` +
        `${fmt(share, 0)} % of the one-module run's; the other ${share !== null ? fmt(100 - share, 0) : "n/a"} % ` +
        "is work the modules share (the package read and checked once) or that does not grow with " +
        "them. Each module waits on its own serial line, so the wall time stays near the slowest " +
        `module's bound while the CPU has room: updater and esp32sims together used ${fmt(together)} s, ` +
        `${together !== null && m8 ? fmt((100 * together) / (cores * m8.wall_s), 0) : "n/a"} % of what ` +
        `${cores} cores give in M8's wall time.`, "");
      check("8 modules at once ≤ 1.15 × one module alone (wall)", le(ratio, 1.15), fmt(ratio));
      check("8 modules: every flash identical to S1's", m8 ? m8.status === 0 && m8.same : null,
        m8 ? (m8.same ? "identical" : "DIFFERENT") : "n/a");
    }
    const speeds = Object.fromEntries(rows.filter((r) => r.kind === "speed").map((r) => [r.name, r]));
    if (Object.keys(speeds).length) {
      const what = {
        A0: "S1 at 921600, CP2104",
        A1: "S1 with -s auto, CP2104, first run",
        A2: "S1 with -s auto, CP2104, second run (speed remembered)",
        A3: "S1 with -s auto, CH340 with its marginal band below 921600",
      };
      lines.push("## Link speed: -s auto", "");
      lines.push("The reference package onto a blank module over RFC 2217 (a port whose module can be " +
        "reset), esp32sim `--timing real` with an adapter model (docs/esp32sim.md).", "");
      lines.push("| run | esp32sim options | wall (s) | / A0 | speed chosen | rungs that failed | flash identical to A0's |");
      lines.push("|---|---|---|---|---|---|---|");
      const a0 = speeds.A0;
      for (const n of ["A0", "A1", "A2", "A3"].filter((k) => speeds[k])) {
        const s = speeds[n];
        const ratio = a0 && a0.status === 0 && s.status === 0 ? s.wall_s / a0.wall_s : null;
        lines.push(`| ${n} ${what[n]}${s.status ? ` (status ${s.status})` : ""} | \`${s.options}\` | ` +
          `${fmt(s.wall_s)} | ${n === "A0" ? "1.00" : fmt(ratio)} | ${s.chosen ?? "n/a"} | ${s.failed_rungs} | ` +
          `${s.same === null ? "-" : s.same ? "yes" : "NO"} |`);
      }
      lines.push("");
      const r = (n) => (a0 && speeds[n] && a0.status === 0 && speeds[n].status === 0 ? speeds[n].wall_s / a0.wall_s : null);
      check("S1 with -s auto on a CP2104, first run ≤ 0.65 × at 921600", le(r("A1"), 0.65), fmt(r("A1")));
      check("S1 with -s auto on a CP2104, second run ≤ 0.6 × at 921600", le(r("A2"), 0.6), fmt(r("A2")));
      check("S1 with -s auto on a CH340 with a marginal band below 921600: completes, flash identical",
        speeds.A3 ? speeds.A3.status === 0 && speeds.A3.same === true : null,
        speeds.A3 ? `${speeds.A3.status === 0 ? "completed" : "FAILED"} at ${speeds.A3.chosen ?? "n/a"}, ` +
          `${fmt(speeds.A3.wall_s)} s, flash ${speeds.A3.same ? "identical" : "DIFFERENT"}` : "n/a");
    }
    lines.push("## Targets", "", "| target | measured | |", "|---|---|---|", ...targets, "");
    lines.push("Skipped regions reported by updater (lines \"... already on the module\"): " +
      ["S1", "S2", "S3", "S5"].map((n) => `${n} ${ours[n]?.skipped ?? "n/a"}`).join(", ") + ".", "");
    lines.push("![wall times](results.png)", "");
    fs.writeFileSync(mdFile, lines.join("\n"));
    fs.writeFileSync(datFile, "# scenario updater bound esptool-js (seconds)\n" + dat.join("\n") + "\n");
    break;
  }
  case "brief": {
    const [pkgJson] = rest;
    const pkg = JSON.parse(fs.readFileSync(pkgJson, "utf8"));
    const rows = fs.existsSync(resultsFile)
      ? fs.readFileSync(resultsFile, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l))
      : [];
    const cpu = (m) => (m.user_s !== null && m.sys_s !== null ? m.user_s + m.sys_s : null);
    for (const m of rows.filter((r) => r.kind === "many")) {
      console.log(`${m.name}: ${m.count} module(s), status ${m.status}, wall ${fmt(m.wall_s)} s, slowest ` +
        `module's bound ${fmt(m.bound_s)} s, updater CPU ${fmt(cpu(m))} s (user ${fmt(m.user_s)}, system ` +
        `${fmt(m.sys_s)}), esp32sims' CPU ${fmt(m.sim_cpu_s)} s, peak RSS ` +
        `${m.rss_kib ? (m.rss_kib / 1024).toFixed(1) : "n/a"} MiB, flash identical to S1: ${m.same ? "yes" : "NO"}`);
    }
    const [m1, m8] = ["M1", "M8"].map((n) => rows.find((r) => r.kind === "many" && r.name === n));
    if (m1 && m8 && cpu(m1) !== null && cpu(m8) !== null) {
      console.log(`M8 / M1 wall ${fmt(m8.wall_s / m1.wall_s)}, updater CPU per extra module ` +
        `${fmt((cpu(m8) - cpu(m1)) / (m8.count - m1.count), 3)} s`);
    }
    const a0 = rows.find((r) => r.kind === "speed" && r.name === "A0");
    for (const s of rows.filter((r) => r.kind === "speed")) {
      console.log(`${s.name}: status ${s.status}, wall ${fmt(s.wall_s)} s` +
        `${a0 && a0 !== s ? `, / A0 ${fmt(s.wall_s / a0.wall_s)}` : ""}, speed ${s.chosen ?? "n/a"}, ` +
        `rungs failed ${s.failed_rungs}, flash identical to A0's: ${s.same === null ? "-" : s.same ? "yes" : "NO"} (${s.options})`);
    }
    for (const o of rows.filter((r) => r.kind === "ours")) {
      const bound = o.stats ? o.stats.ideal_us / 1e6 : null;
      const rss = o.rss_kib ? o.rss_kib * 1024 : null;
      const anon = o.anon_kib ? o.anon_kib * 1024 : null;
      console.log(`${o.name}: status ${o.status}, wall ${fmt(o.wall_s)} s, bound ${fmt(bound)} s, ` +
        `wall / bound ${bound ? fmt(o.wall_s / bound) : "n/a"}, to module ${o.stats?.from_host ?? "n/a"}, ` +
        `from module ${o.stats?.to_host ?? "n/a"}, peak memory ${rss ? (rss / 2 ** 20).toFixed(1) : "n/a"} MiB ` +
        `(${rss ? fmt(rss / pkg.unpacked_bytes) : "n/a"} × unpacked package), anonymous ` +
        `${anon ? (anon / 2 ** 20).toFixed(1) : "n/a"} MiB (${anon ? fmt(anon / pkg.unpacked_bytes) : "n/a"} ×)`);
    }
    break;
  }
  default:
    throw new Error(`unknown command ${cmd}`);
}
