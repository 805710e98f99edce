// Decodes a recorded TWS byte stream with @stoqey/ib's decoder, the way its socket layer feeds it
// (one length-framed message at a time, fields split at NUL), and prints the figures as one JSON
// line. The benchmark of our own decoder runs this on the same bytes for its speed ratio.
//
// usage: node tws_peer_decode.mjs <prefix holding node_modules/@stoqey/ib> <stream file> <server version>
// output: {"messages":N,"events":N,"errors":N,"seconds":S,"messages_per_second":R}
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [prefix, streamFile, versionText] = process.argv.slice(2);
if (!prefix || !streamFile || !versionText) {
  process.stderr.write("usage: node tws_peer_decode.mjs <prefix> <stream file> <server version>\n");
  process.exit(2);
}
const require = createRequire(path.join(prefix, "peer-loader.js"));
const { Decoder } = require("@stoqey/ib/dist/core/io/decoder.js");

const serverVersion = Number(versionText);
let events = 0;
let errors = 0;
let firstError = "";
const decoder = new Decoder({
  get serverVersion() {
    return serverVersion;
  },
  emitEvent() {
    events++;
  },
  emitError(message) {
    if (!errors) firstError = message;
    errors++;
  },
  emitInfo() {
    events++;
  },
});

const bytes = readFileSync(streamFile);
// Split the frames first: the figure is the decoder's, not the file reading's.
const frames = [];
for (let at = 0; at + 4 <= bytes.length;) {
  const length = bytes.readUInt32BE(at);
  if (at + 4 + length > bytes.length) break;
  frames.push(bytes.subarray(at + 4, at + 4 + length));
  at += 4 + length;
}

const start = process.hrtime.bigint();
for (const frame of frames) {
  const tokens = frame.toString("utf8").split("\0").slice(0, -1);
  decoder.enqueueMessage(tokens);
  decoder.process();
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(
  JSON.stringify({
    messages: frames.length,
    events,
    errors,
    first_error: firstError,
    seconds,
    messages_per_second: seconds > 0 ? frames.length / seconds : 0,
  }) + "\n",
);
