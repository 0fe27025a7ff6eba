// A tool server made with the official SDK for the agents' mcp_tools and mcp_call tests: echo, a
// picture, the value of one environment variable (read-only), structured content. Over stdio, or with
// the argument "http" over streamable HTTP on 127.0.0.1 (it prints its port), answering in event streams.
import { randomUUID } from "node:crypto";
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

function makeServer() {
const server = new McpServer({ name: "sdk-fixture", version: "1.0.0" });
server.registerTool("echo", { description: "Echoes back the input", inputSchema: { message: z.string() } },
  async ({ message }) => ({ content: [{ type: "text", text: `Echo: ${message}` }] }));
server.registerTool("get-tiny-image", { description: "A tiny picture" }, async () => ({
  content: [{ type: "text", text: "Here it is:" }, { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" }],
}));
server.registerTool("get-env", { description: "One variable", annotations: { readOnlyHint: true } },
  async () => ({ content: [{ type: "text", text: process.env.SDK_FIXTURE_VALUE ?? "(unset)" }] }));
server.registerTool("get-structured-content", { description: "Weather", outputSchema: { temperature: z.number() } },
  async () => ({ content: [], structuredContent: { temperature: 21 } }));
return server;
}

if (process.argv[2] === "http") {
  const sessions = new Map();
  const web = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    const message = JSON.parse(body);
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport) });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, message);
  });
  web.listen(0, "127.0.0.1", () => process.stdout.write(`${web.address().port}\n`));
} else {
  await makeServer().connect(new StdioServerTransport());
}
