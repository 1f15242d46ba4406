// Checks an updater --json stream: every line of the file (standard input when none is given)
// must be one JSON object that validates against the schema, the first event must be "start"
// and the last "end", each once, and "t" must never go back. A stream of schema 2 (several
// modules) holds one such run per port, every event naming its port, then one "summary" whose
// counts and status agree with the modules' ends.
// Usage: node json_lines_validator.cjs SCHEMA [FILE]
// Prints one line per fault on standard error and ends with status 1 when there is any.
'use strict';
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020').default;

// One module's run: "start" first, "end" last, each once, and "t" never going back.
function checkOneRun(events, faults, who = '') {
    const names = events.map(({ event }) => event.event);
    if (names[0] !== 'start') faults.push(`${who}the first event is not "start"`);
    if (names[names.length - 1] !== 'end') faults.push(`${who}the last event is not "end"`);
    if (names.filter((n) => n === 'start').length !== 1) faults.push(`${who}"start" is not written once`);
    if (names.filter((n) => n === 'end').length !== 1) faults.push(`${who}"end" is not written once`);
    events.forEach(({ where, event }, i) => {
        if (i > 0 && event.t < events[i - 1].event.t) {
            faults.push(`${where}: ${who}"t" goes back from ${events[i - 1].event.t} to ${event.t}`);
        }
    });
}

// A run on several modules (schema 2): every event but the summary names its port, each port's
// events form one run of its own, every start says schema 2, and one "summary" comes last, its
// counts and status those of the modules' "end" events.
function checkSeveralModules(events, faults) {
    const last = events[events.length - 1];
    if (last.event.event !== 'summary') faults.push('the last event is not "summary"');
    if (events.filter(({ event }) => event.event === 'summary').length !== 1) {
        faults.push('"summary" is not written once');
    }
    const byPort = new Map();
    for (const { where, event } of events) {
        if (event.event === 'summary') continue;
        if (typeof event.port !== 'string') {
            faults.push(`${where}: an event without its port`);
            continue;
        }
        if (!byPort.has(event.port)) byPort.set(event.port, []);
        byPort.get(event.port).push({ where, event });
        if (event.event === 'start' && event.schema !== 2) faults.push(`${where}: "schema" is not 2`);
    }
    const counts = { ok: 0, failed: 0, interrupted: 0 };
    let status = 0;
    const rank = (s) => (s === 130 ? 3 : s === 2 ? 2 : s === 0 ? 0 : 1);
    for (const [port, own] of byPort) {
        checkOneRun(own, faults, `${port}: `);
        const end = own.filter(({ event }) => event.event === 'end').pop();
        if (!end) continue;
        const s = end.event.status;
        counts[s === 0 ? 'ok' : s === 130 ? 'interrupted' : 'failed']++;
        if (rank(s) > rank(status)) status = s;
    }
    if (last.event.event === 'summary') {
        for (const key of ['ok', 'failed', 'interrupted', 'status']) {
            const want = key === 'status' ? status : counts[key];
            if (last.event[key] !== want) {
                faults.push(`${last.where}: "${key}" is ${last.event[key]}, the modules' ends give ${want}`);
            }
        }
        if ((counts.failed + counts.interrupted > 0) !== (typeof last.event.rerun === 'string')) {
            faults.push(`${last.where}: "rerun" must be there exactly when a module did not succeed`);
        }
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
        if (events[0].event.schema === 2) {
            checkSeveralModules(events, faults);
        } else {
            checkOneRun(events, faults);
        }
    }
    for (const fault of faults) {
        console.error(fault);
    }
    return faults.length === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
