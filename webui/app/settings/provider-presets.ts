/**
 * OpenAI-compatible services people commonly use, with the address their API answers at and model names
 * to start from. Choosing one when making a provider fills in its address and first model; the names are
 * offered as suggestions until the provider lists its own.
 */
export interface ProviderPreset {
  name: string;
  baseurl: string;
  models: string[];
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { name: 'DeepSeek', baseurl: 'https://api.deepseek.com/v1', models: ['deepseek-chat', 'deepseek-reasoner'] },
  {
    name: '阿里云百炼',
    baseurl: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
    models: ['qwen-plus', 'qwen-max', 'qwen-turbo', 'qwen-vl-plus'],
  },
  { name: '月之暗面 Kimi', baseurl: 'https://api.moonshot.cn/v1', models: ['kimi-latest', 'moonshot-v1-32k', 'moonshot-v1-8k'] },
  { name: '智谱 GLM', baseurl: 'https://open.bigmodel.cn/api/paas/v4', models: ['glm-4-plus', 'glm-4-flash', 'glm-4v-plus'] },
  {
    name: '硅基流动',
    baseurl: 'https://api.siliconflow.cn/v1',
    models: ['deepseek-ai/DeepSeek-V3', 'Qwen/Qwen2.5-72B-Instruct', 'THUDM/glm-4-9b-chat'],
  },
  { name: '火山方舟', baseurl: 'https://ark.cn-beijing.volces.com/api/v3', models: ['doubao-1-5-pro-32k-250115', 'deepseek-v3-250324'] },
  { name: 'OpenAI', baseurl: 'https://api.openai.com/v1', models: ['gpt-4o', 'gpt-4o-mini', 'gpt-4.1'] },
  {
    name: 'OpenRouter',
    baseurl: 'https://openrouter.ai/api/v1',
    models: ['openai/gpt-4o', 'anthropic/claude-3.5-sonnet', 'deepseek/deepseek-chat'],
  },
  { name: 'Ollama', baseurl: 'http://127.0.0.1:11434/v1', models: ['qwen2.5', 'llama3.1'] },
  { name: 'LM Studio', baseurl: 'http://127.0.0.1:1234/v1', models: [] },
];

export function findPreset(name: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((preset) => preset.name === name);
}
