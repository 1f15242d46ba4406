// Checks an updater --json stream: every line of the file (standard input when none is given)
// must be one JSON object that validates against the schema, the first event must be "start"
// and the last "end", each once, and "t" must never go back.
// Usage: node json_lines_validator.cjs SCHEMA [FILE]
// Prints one line per fault on standard error and ends with status 1 when there is any.
'use strict';
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020').default;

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
        const names = events.map(({ event }) => event.event);
        if (names[0] !== 'start') faults.push('the first event is not "start"');
        if (names[names.length - 1] !== 'end') faults.push('the last event is not "end"');
        if (names.filter((n) => n === 'start').length !== 1) faults.push('"start" is not written once');
        if (names.filter((n) => n === 'end').length !== 1) faults.push('"end" is not written once');
        events.forEach(({ where, event }, i) => {
            if (i > 0 && event.t < events[i - 1].event.t) {
                faults.push(`${where}: "t" goes back from ${events[i - 1].event.t} to ${event.t}`);
            }
        });
    }
    for (const fault of faults) {
        console.error(fault);
    }
    return faults.length === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
