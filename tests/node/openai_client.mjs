// A real OpenAI client against the app's Runtime API: lists the models and streams one chat
// completion. Prints one JSON line with what it saw; exits 0 when both succeeded.
//   node openai_client.mjs http://127.0.0.1:8088/v1 <runtime key> <prompt>
import OpenAI from "openai";

const [baseURL, apiKey, prompt] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30000 });
const out = { models: [], chunks: 0, text: "", finish_reason: null };
try {
  for await (const model of client.models.list()) out.models.push(model.id);
  const stream = await client.chat.completions.create({
    model: "corvantis/auto", stream: true, messages: [{ role: "user", content: prompt }],
  });
  for await (const chunk of stream) {
    out.chunks++;
    out.text += chunk.choices[0]?.delta?.content ?? "";
    out.finish_reason = chunk.choices[0]?.finish_reason ?? out.finish_reason;
  }
  const whole = await client.chat.completions.create({ model: "corvantis/fast", messages: [{ role: "user", content: prompt }] });
  out.non_streamed = whole.choices[0].message.content;
  console.log(JSON.stringify(out));
} catch (e) {
  out.error = `${e.status ?? ""} ${e.message}`;
  console.log(JSON.stringify(out));
  process.exit(1);
}
