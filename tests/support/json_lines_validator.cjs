// Checks an updater --json stream: every line of the file (standard input when none is given)
// must be one JSON object that validates against the schema, the first event must be "start"
// and the last "end", each once, and "t" must never go back. A schema 2 stream (several ports)
// holds one such run per port, interleaved, and ends with one "summary" that counts them.
// Usage: node json_lines_validator.cjs SCHEMA [FILE]
// Prints one line per fault on standard error and ends with status 1 when there is any.
'use strict';
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020').default;

// One run's events: "start" first and "end" last, each once, and "t" never going back.
function checkRun(events, faults, who) {
    const names = events.map(({ event }) => event.event);
    if (names[0] !== 'start') faults.push(`${who}the first event is not "start"`);
    if (names[names.length - 1] !== 'end') faults.push(`${who}the last event is not "end"`);
    if (names.filter((n) => n === 'start').length !== 1) faults.push(`${who}"start" is not written once`);
    if (names.filter((n) => n === 'end').length !== 1) faults.push(`${who}"end" is not written once`);
    if (names.includes('summary')) faults.push(`${who}a "summary" within a module's events`);
    events.forEach(({ where, event }, i) => {
        if (i > 0 && event.t < events[i - 1].event.t) {
            faults.push(`${where}: "t" goes back from ${events[i - 1].event.t} to ${event.t}`);
        }
    });
}

// A run on several ports (schema 2): each module's events, told apart by "port", form one run
// of their own, interleaved with the others'; one "summary" ends the stream and counts them.
// A command line refused before any port ran: one start/end pair without "port", then the
// summary.
function checkSeveralPorts(events, faults) {
    const last = events[events.length - 1].event;
    if (last.event !== 'summary') {
        faults.push('the last event is not "summary"');
        return;
    }
    const body = events.slice(0, -1);
    if (body.some(({ event }) => event.event === 'summary')) faults.push('"summary" is not written once');
    const modules = new Map();
    for (const entry of body) {
        const port = entry.event.port === undefined ? null : entry.event.port;
        if (!modules.has(port)) modules.set(port, []);
        modules.get(port).push(entry);
    }
    if (modules.has(null) && modules.size > 1) {
        faults.push('an event without "port" among the modules\' events');
    }
    let ok = 0;
    let failed = 0;
    let interrupted = 0;
    let duplicate = 0;
    // The most serious of the modules' statuses: 130, then 2, then any other failure.
    let worst = 0;
    const rank = (s) => (s === 0 ? 0 : s === 130 ? 3 : s === 2 ? 2 : 1);
    for (const [port, run] of modules) {
        const who = port === null ? '' : `${port}: `;
        checkRun(run, faults, who);
        const end = run[run.length - 1].event;
        if (port !== null && end.event === 'end') {
            if (rank(end.status) > rank(worst)) worst = end.status;
            if (end.outcome === 'duplicate-mac') {
                duplicate += 1;
                if (end.status === 0) faults.push(`${who}a module left out for its MAC ends with status 0`);
            } else if (end.status === 0) ok += 1;
            else if (end.status === 130) interrupted += 1;
            else failed += 1;
        }
        if (run[0].event.event === 'start' && run[0].event.schema !== 2) {
            faults.push(`${who}"start" names schema ${run[0].event.schema} in a schema 2 stream`);
        }
    }
    if (last.ok !== ok || last.failed !== failed || last.interrupted !== interrupted ||
        last.duplicate_mac !== duplicate) {
        faults.push(`the summary counts ${last.ok} ok, ${last.failed} failed, ${last.interrupted} interrupted, ${last.duplicate_mac} duplicate MAC; the modules' ends say ${ok}, ${failed}, ${interrupted}, ${duplicate}`);
    }
    // Modules done whose --record line could not be written are some of the ok ones.
    if (last.not_recorded > ok) {
        faults.push(`the summary counts ${last.not_recorded} not recorded of ${ok} ok`);
    }
    if (last.not_recorded > 0 && rank(worst) < 1) worst = 1;
    const missed = failed + interrupted + duplicate;
    // 0 exactly when every module succeeded and is on record; a run refused before any port
    // never succeeds.
    if ((last.status === 0) !== (!modules.has(null) && missed === 0 && last.not_recorded === 0)) {
        faults.push(`the summary's status ${last.status} does not fit the modules' ends`);
    }
    if (!modules.has(null) && last.status !== worst) {
        faults.push(`the summary's status ${last.status} is not the most serious of the modules' (${worst})`);
    }
    if ((last.rerun !== undefined) !== (missed > 0)) {
        faults.push('"rerun" is given exactly when a module did not succeed');
    }
}

function main(argv) {
    if (argv.length < 1 || argv.length > 2) {
        console.error('usage: node json_lines_validator.cjs SCHEMA [FILE]');
        return 2;
    }
    const schema = JSON.parse(fs.readFileSync(argv[0], 'utf8'));
    const validate = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true, strictRequired: false }).compile(schema);
    const text = fs.readFileSync(argv.length === 2 ? argv[1] : 0, 'utf8');

    const faults = [];
    if (!text.endsWith('\n')) {
        faults.push('the stream does not end with a line end');
    }
    const lines = text.split('\n');
    if (lines[lines.length - 1] === '') {
        lines.pop();
    }
    const events = [];
    lines.forEach((line, index) => {
        const where = `line ${index + 1}`;
        let event;
        try {
            event = JSON.parse(line);
        } catch (error) {
            faults.push(`${where}: not JSON (${error.message}): ${line}`);
            return;
        }
        if (!validate(event)) {
            for (const e of validate.errors) {
                faults.push(`${where}: ${e.instancePath || '/'} ${e.message}: ${line}`);
            }
            return;
        }
        events.push({ where, event });
    });

    if (lines.length === 0) {
        faults.push('no events');
    } else if (faults.length === 0) {
        const first = events.find(({ event }) => event.event === 'start');
        if (first && first.event.schema === 2) {
            checkSeveralPorts(events, faults);
        } else {
            checkRun(events, faults, '');
        }
    }
    for (const fault of faults) {
        console.error(fault);
    }
    return faults.length === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
