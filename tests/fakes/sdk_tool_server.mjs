// A tool server made with the official SDK, over stdio, for the agents' mcp_tools and mcp_call tests:
// echo, a picture, the value of one environment variable, structured content, and a read-only tool.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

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
await server.connect(new StdioServerTransport());
