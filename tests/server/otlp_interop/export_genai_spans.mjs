// Records a small agent run with the OpenTelemetry JS SDK (two model calls
// and a tool execution with gen_ai.* attributes) and exports it once with
// the OTLP/HTTP exporter named by the protocol argument, "json" or
// "protobuf", to the traces URL given. Prints the trace id on success;
// exits 1 with the exporter's error otherwise.
import { context, trace } from '@opentelemetry/api';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { InMemorySpanExporter, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { NodeTracerProvider } from '@opentelemetry/sdk-trace-node';
import { OTLPTraceExporter as JsonExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { OTLPTraceExporter as ProtoExporter } from '@opentelemetry/exporter-trace-otlp-proto';

const [url, protocol] = process.argv.slice(2);
const memory = new InMemorySpanExporter();
const provider = new NodeTracerProvider({
  resource: resourceFromAttributes({ 'service.name': `interop-${protocol}` }),
  spanProcessors: [new SimpleSpanProcessor(memory)],
});
const tracer = provider.getTracer('kestrelfin-interop');

const root = tracer.startSpan('invoke_agent planner');
const ctx = trace.setSpan(context.active(), root);
const chat = (n, input, output) => {
  const s = tracer.startSpan(`chat gpt-4o #${n}`, {}, ctx);
  s.setAttribute('gen_ai.operation.name', 'chat');
  s.setAttribute('gen_ai.request.model', 'gpt-4o');
  s.setAttribute('gen_ai.usage.input_tokens', input);
  s.setAttribute('gen_ai.usage.output_tokens', output);
  s.end();
};
chat(1, 300, 40);
const tool = tracer.startSpan('execute_tool search_files', {}, ctx);
tool.setAttribute('gen_ai.operation.name', 'execute_tool');
tool.setAttribute('gen_ai.tool.name', 'search_files');
tool.setAttribute('gen_ai.tool.call.arguments', '{"query":"config"}');
tool.end();
chat(2, 500, 60);
root.end();
await provider.forceFlush();

const spans = memory.getFinishedSpans();
const exporter = protocol === 'protobuf' ? new ProtoExporter({ url }) : new JsonExporter({ url });
const result = await new Promise((resolve) => exporter.export(spans, resolve));
await exporter.shutdown();
await provider.shutdown();
if (result.code !== 0) {
  console.error(`export failed: ${result.error ?? 'unknown error'}`);
  process.exit(1);
}
console.log(root.spanContext().traceId);
