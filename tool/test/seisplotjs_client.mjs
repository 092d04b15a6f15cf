// seisplotjs as an FDSN client of wqftool serve: its dataselect query reads
// every record and its miniSEED parser every sample and time; its station
// query forms the URL of the channels (as text: the XML needs a browser's
// DOMParser). Prints JSON.
//   node seisplotjs_client.mjs PORT NET STA START END
import { fdsndataselect, fdsnstation, miniseed, luxon } from "./vendor/seisplotjs-fdsn.mjs";

const [port, net, sta, start, end] = process.argv.slice(2);
console.log = (...args) => console.error(...args);   // what the library says of its fetches, apart from the answer
const at = (q) => q.protocol("http:").host("127.0.0.1").port(Number(port));
const utc = (s) => luxon.DateTime.fromISO(s, { zone: "utc" });
const stationUrl = at(new fdsnstation.StationQuery()).networkCode(net).stationCode(sta).formURL("channel")
  .replace("format=xml", "format=text");
const text = await (await fetch(stationUrl.includes("format=") ? stationUrl : stationUrl + "&format=text")).text();
const channels = text.trim().split("\n").slice(1).map((line) => {
  const f = line.split("|").map((s) => s.trim());
  return { network: f[0], station: f[1], channel: f[3], rate: Number(f[14]) };
});
const q = at(new fdsndataselect.DataSelectQuery()).networkCode(net).stationCode(sta).locationCode("--")
  .channelCode("*").startTime(utc(start)).endTime(utc(end));
const records = await q.queryDataRecords();
const traces = {};
for (const seis of miniseed.seismogramPerChannel(records)) {
  const out = (traces[seis.channelCode] = { times: [], values: [] });
  for (const seg of seis.segments)
    for (let i = 0; i < seg.y.length; i++) {
      out.times.push(seg.timeOfSample(i).toISO());
      out.values.push(seg.y[i]);
    }
}
// Written out before the exit (its requests leave timers behind).
process.stdout.write(JSON.stringify({ url: q.formURL(), records: records.length, channels, traces }) + "\n",
                     () => process.exit(0));
