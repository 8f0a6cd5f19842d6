// A streamable-HTTP MCP server on the official SDK, for the plugin tests.
//
//   node http_server.mjs stateless   one server per POST, answers as JSON
//   node http_server.mjs sessions    a session per client (Mcp-Session-Id),
//                                    answers as event streams
//
// Prints its URL on a line of its own once it listens on a free loopback
// port; a request of the sessions mode without a known session gets 400.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const mode = process.argv[2] === 'sessions' ? 'sessions' : 'stateless';

function newServer() {
  const server = new McpServer({ name: `sdk-${mode}`, version: '1.0.0' });
  server.registerTool(
    'shout',
    {
      description: 'Upper-cases a text.',
      inputSchema: { text: z.string() },
      annotations: { readOnlyHint: true },
    },
    async ({ text }) => ({ content: [{ type: 'text', text: text.toUpperCase() }] }),
  );
  server.registerTool(
    'mode',
    { description: 'Names the transport mode.' },
    async () => ({ content: [{ type: 'text', text: mode }] }),
  );
  return server;
}

async function readJson(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body ? JSON.parse(body) : undefined;
}

const sessions = new Map();

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.method !== 'POST') {
      res.writeHead(405).end();
      return;
    }
    const body = await readJson(req);
    if (mode === 'stateless') {
      const server = newServer();
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: undefined,
        enableJsonResponse: true,
      });
      res.on('close', () => {
        transport.close();
        server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id || body?.method !== 'initialize') {
        res.writeHead(400, { 'Content-Type': 'text/plain' }).end('unknown or missing session');
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (err) {
    if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(String(err));
  }
});

httpServer.listen(0, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${httpServer.address().port}/mcp`);
});
process.on('SIGTERM', () => process.exit(0));
