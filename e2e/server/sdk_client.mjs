// Drives `qx server` with the official openai Node SDK, one scenario per run:
//   node sdk_client.mjs <base URL> <token> <scenario>
// Prints one JSON line with what the scenario observed.
import OpenAI from 'openai';

const [baseURL, apiKey, scenario] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60000 });

async function errorClass(fn, withParam = false) {
  try {
    await fn();
    return 'none';
  } catch (e) {
    for (const name of ['BadRequestError', 'AuthenticationError', 'NotFoundError',
                        'ConflictError', 'InternalServerError']) {
      if (e instanceof OpenAI[name]) {
        const param = withParam ? `:${e.param ?? 'null'}` : '';
        return `${name}:${e.status}:${e.error?.type ?? ''}${param}`;
      }
    }
    return `other:${e?.constructor?.name}:${e?.message}`;
  }
}

// The conversation's messages in the wire form kiv:history takes.
async function items(id) {
  const r = await fetch(`${baseURL}/conversations/${id}/items`,
                        { headers: { Authorization: `Bearer ${apiKey}` } });
  return (await r.json()).data;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const scenarios = {
  async create() {
    const r = await client.responses.create({ model: '', input: 'hi' });
    return { id: r.id, status: r.status, text: r.output_text, usage: r.usage };
  },
  async create_stream() {
    const stream = await client.responses.create({ input: 'hi', stream: true });
    const types = [];
    let final = null;
    let text = '';
    for await (const ev of stream) {
      types.push(ev.type);
      if (ev.type === 'response.output_text.delta') text += ev.delta;
      if (ev.type === 'response.completed') final = ev.response;
    }
    return { types, text, status: final?.status, id: final?.id };
  },
  async stream_helper() {
    let deltas = '';
    const stream = client.responses
      .stream({ input: 'hi' })
      .on('response.output_text.delta', (ev) => { deltas += ev.delta; });
    const final = await stream.finalResponse();
    // finalResponse() carries no output_text helper: read the message items.
    const text = final.output.filter((o) => o.type === 'message')
      .map((o) => o.content.map((c) => c.text).join('')).join('');
    return { deltas, text, status: final.status, items: final.output.length };
  },
  async multi_turn() {
    const first = await client.responses.create({ input: 'look around', stream: true });
    let firstDone = null;
    const toolEvents = [];
    for await (const ev of first) {
      if (ev.type.startsWith('kiv:tool_call')) toolEvents.push(ev.type);
      if (ev.type === 'response.completed') firstDone = ev.response;
    }
    const second = await client.responses.create({
      input: 'and now?', previous_response_id: firstDone.id,
    });
    return {
      toolEvents, firstText: firstDone.output.filter((o) => o.type === 'message')
        .map((o) => o.content[0].text).join(''),
      second: second.output_text, sameConversation:
        second['kiv:session_id'] === firstDone['kiv:session_id'],
      previous: second.previous_response_id === firstDone.id,
    };
  },
  async background() {
    const queued = await client.responses.create({ input: 'work', background: true });
    let r = queued;
    for (let i = 0; i < 600 && (r.status === 'queued' || r.status === 'in_progress'); i++) {
      await sleep(50);
      r = await client.responses.retrieve(queued.id);
    }
    return { queued: queued.status, final: r.status, text: r.output_text };
  },
  async background_cancel() {
    const queued = await client.responses.create({ input: 'slow', background: true });
    let r = queued;
    for (let i = 0; i < 600; i++) {
      r = await client.responses.retrieve(queued.id);
      if (r.status === 'in_progress') break;
      await sleep(20);
    }
    const cancelled = await client.responses.cancel(queued.id);
    return { running: r.status, cancelled: cancelled.status };
  },
  async client_tool() {
    const tools = [{
      type: 'function', name: 'get_weather', description: 'weather of a city',
      parameters: { type: 'object', properties: { city: { type: 'string' } } }, strict: false,
    }];
    const r1 = await client.responses.create({ input: 'weather in Oslo?', tools });
    const call = r1.output.find((o) => o.type === 'function_call');
    const r2 = await client.responses.create({
      previous_response_id: r1.id, tools,
      input: [{ type: 'function_call_output', call_id: call.call_id, output: 'sunny, 21C' }],
    });
    return { status1: r1.status, name: call?.name, args: call?.arguments, text: r2.output_text };
  },
  async errors() {
    const bad = new OpenAI({ baseURL, apiKey: apiKey + 'x', maxRetries: 0 });
    return {
      auth: await errorClass(() => bad.responses.create({ input: 'x' })),
      malformed: await errorClass(() => client.responses.retrieve('resp_nope')),
      unknown: await errorClass(() => client.responses.retrieve('resp_0123456789abcdef_0001')),
      input: await errorClass(() => client.responses.create({ input: '' })),
      fork: await errorClass(async () => {
        const a = await client.responses.create({ input: 'one' });
        await client.responses.create({ input: 'two', previous_response_id: a.id });
        await client.responses.create({ input: 'three', previous_response_id: a.id });
      }),
    };
  },
  // Error rows of POST /v1/responses, each as the SDK's error class, status,
  // type and param; and a kiv:history that is a prefix, which cuts the history.
  async error_rows() {
    const a = await client.responses.create({ input: 'one' });
    const conv = a['kiv:session_id'];
    const history = await items(conv);  // system, user, assistant
    const rows = {
      history_longer: await errorClass(() => client.responses.create({
        input: 'x', previous_response_id: a.id,
        'kiv:history': [...history, { role: 'user', content: 'extra' }] }), true),
      history_not_prefix: await errorClass(() => client.responses.create({
        input: 'x', previous_response_id: a.id,
        'kiv:history': [history[0], { role: 'user', content: 'not what was said' }] }), true),
      stream_and_background: await errorClass(() => client.responses.create({
        input: 'x', previous_response_id: a.id, stream: true, background: true }), true),
      catalogue_tool: await errorClass(() => client.responses.create({
        input: 'x', previous_response_id: a.id,
        tools: [{ type: 'function', name: 'read', parameters: { type: 'object' } }] }), true),
      not_paused: await errorClass(() => client.responses.create({
        previous_response_id: a.id,
        input: [{ type: 'function_call_output', call_id: 'call_x', output: 'x' }] }), true),
    };
    // A turn while another runs in the same conversation: the one-turn claim.
    const slow = client.responses.create({ input: 'slow', previous_response_id: a.id });
    let running = false;
    for (let i = 0; i < 600 && !running; i++) {
      await sleep(20);
      const c = await fetch(`${baseURL}/conversations/${conv}`,
                            { headers: { Authorization: `Bearer ${apiKey}` } });
      running = (await c.json()).running === true;
    }
    // The running turn holds the conversation's latest id.
    const tail = a.id.replace(/_0001$/, '_0002');
    rows.second_turn = await errorClass(() => client.responses.create({
      input: 'x', previous_response_id: tail }), true);
    const b = await slow;
    rows.cancel_older = await errorClass(() => client.responses.cancel(a.id), true);
    // A history cut to its first user message: the next turn starts from there.
    const cut = await client.responses.create({
      input: 'again', previous_response_id: b.id, 'kiv:history': history.slice(0, 2) });
    const after = (await items(conv)).slice(1);
    await fetch(`${baseURL}/conversations/${conv}`,
                { method: 'DELETE', headers: { Authorization: `Bearer ${apiKey}` } });
    rows.archived = await errorClass(() => client.responses.create({
      input: 'x', previous_response_id: cut.id }), true);
    return { rows, cut: cut.status, after: after.map((m) => m.content) };
  },
};

const out = await scenarios[scenario]();
process.stdout.write(JSON.stringify(out) + '\n');
