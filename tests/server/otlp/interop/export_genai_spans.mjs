// Records a small agent run with the OpenTelemetry JS SDK (two model calls
// and a tool execution with gen_ai.* attributes under an invoke_agent root)
// and exports it with the OTLP/HTTP exporter named by the protocol argument,
// "json" or "protobuf", to the traces URL given. The mode argument says how:
// "once" (the default) sends the whole run in one request; "batched" sends
// it through a BatchSpanProcessor with a short delay and batches of two, the
// children flushed before the root ends, so the run arrives over several
// requests and its root in the last. Prints the trace id on success; exits 1
// with the exporter's error otherwise.
import { context, trace } from '@opentelemetry/api';
import { resourceFromAttributes } from '@opentelemetry/resources';
import {
  BatchSpanProcessor,
  InMemorySpanExporter,
  SimpleSpanProcessor,
} from '@opentelemetry/sdk-trace-base';
import { NodeTracerProvider } from '@opentelemetry/sdk-trace-node';
import { OTLPTraceExporter as JsonExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { OTLPTraceExporter as ProtoExporter } from '@opentelemetry/exporter-trace-otlp-proto';

const [url, protocol, mode = 'once'] = process.argv.slice(2);
const kDelayMillis = 100;
const otlp = protocol === 'protobuf' ? new ProtoExporter({ url }) : new JsonExporter({ url });

// The batch processor's exports go through here so that a failed one is
// reported; the processor itself drops it silently.
const failures = [];
const reporting = {
  export(spans, done) {
    otlp.export(spans, (result) => {
      if (result.code !== 0) failures.push(String(result.error ?? 'unknown error'));
      done(result);
    });
  },
  forceFlush: () => otlp.forceFlush(),
  shutdown: () => otlp.shutdown(),
};

const memory = new InMemorySpanExporter();
const processor =
  mode === 'batched'
    ? new BatchSpanProcessor(reporting, { scheduledDelayMillis: kDelayMillis, maxExportBatchSize: 2 })
    : new SimpleSpanProcessor(memory);
const provider = new NodeTracerProvider({
  resource: resourceFromAttributes({ 'service.name': `interop-${protocol}-${mode}` }),
  spanProcessors: [processor],
});
const tracer = provider.getTracer('kestrelfin-interop');

const root = tracer.startSpan('invoke_agent planner');
const ctx = trace.setSpan(context.active(), root);
// A model call takes a few milliseconds, as a real one takes longer: the SDK
// writes millisecond start times, so the tool and the next call may start
// in the same millisecond, and their end times order them.
const chat = async (n, input, output) => {
  const s = tracer.startSpan(`chat gpt-4o #${n}`, {}, ctx);
  s.setAttribute('gen_ai.operation.name', 'chat');
  s.setAttribute('gen_ai.request.model', 'gpt-4o');
  s.setAttribute('gen_ai.usage.input_tokens', input);
  s.setAttribute('gen_ai.usage.output_tokens', output);
  await new Promise((resolve) => setTimeout(resolve, 5));
  s.end();
};
await chat(1, 300, 40);
const tool = tracer.startSpan('execute_tool search_files', {}, ctx);
tool.setAttribute('gen_ai.operation.name', 'execute_tool');
tool.setAttribute('gen_ai.tool.name', 'search_files');
tool.setAttribute('gen_ai.tool.call.arguments', '{"query":"config"}');
tool.end();
await chat(2, 500, 60);
if (mode === 'batched') {
  // The first two children leave as a full batch, the third on the timer;
  // the flush makes sure both requests are answered before the root ends.
  await new Promise((resolve) => setTimeout(resolve, 3 * kDelayMillis));
  await provider.forceFlush();
}
root.end();
await provider.forceFlush();

if (mode !== 'batched') {
  const result = await new Promise((resolve) => otlp.export(memory.getFinishedSpans(), resolve));
  if (result.code !== 0) failures.push(String(result.error ?? 'unknown error'));
  await otlp.shutdown();
}
// In batched mode this shuts the exporter down through the processor.
await provider.shutdown();
if (failures.length !== 0) {
  console.error(`export failed: ${failures.join('; ')}`);
  process.exit(1);
}
console.log(root.spanContext().traceId);
