// The built-in price table: vendors' published list prices, US dollars per
// million tokens. Only base prices are applied; a "note" is for readers.
#include "usage/builtin_prices.h"

namespace usage::pricing {

// The header has to be included above: its extern declaration gives this const external linkage,
// which a namespace-scope const would otherwise lack. The text is a raw string that ends at the
// closing delimiter, so quotes need no escapes, but it must stay strict JSON, without comments or
// trailing commas. Prices count per million tokens: at gpt-5-mini's rates, 2,000,000 input tokens
// come to 0.50 and 500,000 output tokens to 1.00. Some models, such as o3-pro, have no cache_read;
// leaving the key out is different from a price of 0. A provider may have an empty model list, as
// moonshot does.
const std::string_view kBuiltinDocument = R"json({
  "as_of": "2026-11-07",
  "currency": "USD",
  "unit": "per_million_tokens",
  "providers": {
    "anthropic": {
      "source": "https://www.anthropic.com/pricing",
      "models": [
        {"id": "claude-haiku-5-5", "aliases": [], "input": 0.1, "output": 0.5, "cache_read": 0.01},
        {"id": "claude-opus-4-5-20251101", "aliases": ["claude-opus-4-5"], "input": 5, "output": 25, "cache_read": 0.5},
        {"id": "claude-sonnet-4-5-20250929", "aliases": ["claude-sonnet-4-5"], "input": 3, "output": 15, "cache_read": 0.3,
         "note": "Prompts over 200,000 tokens are charged at a higher rate."},
        {"id": "claude-haiku-4-5-20251001", "aliases": ["claude-haiku-4-5"], "input": 1, "output": 5, "cache_read": 0.1}
      ]
    },
    "openai": {
      "source": "https://openai.com/api/pricing/",
      "models": [
        {"id": "gpt-5.5-pro", "aliases": [], "input": 30, "output": 180},
        {"id": "gpt-5.1", "aliases": [], "input": 1.25, "output": 10, "cache_read": 0.125},
        {"id": "gpt-5", "aliases": [], "input": 1.25, "output": 10, "cache_read": 0.125},
        {"id": "gpt-5-mini", "aliases": [], "input": 0.25, "output": 2, "cache_read": 0.025},
        {"id": "gpt-5-nano", "aliases": [], "input": 0.05, "output": 0.4, "cache_read": 0.005},
        {"id": "gpt-5-pro", "aliases": [], "input": 15, "output": 120},
        {"id": "gpt-4.1", "aliases": [], "input": 2, "output": 8, "cache_read": 0.5},
        {"id": "gpt-4.1-mini", "aliases": [], "input": 0.4, "output": 1.6, "cache_read": 0.1},
        {"id": "gpt-4o", "aliases": [], "input": 2.5, "output": 10, "cache_read": 1.25},
        {"id": "gpt-4o-mini", "aliases": [], "input": 0.15, "output": 0.6, "cache_read": 0.075},
        {"id": "o3-pro", "aliases": [], "input": 20, "output": 80},
        {"id": "o3", "aliases": [], "input": 2, "output": 8, "cache_read": 0.5},
        {"id": "chat-latest", "aliases": [], "input": 5, "output": 30, "cache_read": 0.5}
      ]
    },
    "gemini": {
      "source": "https://ai.google.dev/gemini-api/docs/pricing",
      "models": [
        {"id": "gemini-3.1-pro-preview", "aliases": ["gemini-3.1-pro-preview-customtools"], "input": 2, "output": 12, "cache_read": 0.2,
         "note": "Prompts over 200,000 tokens are charged at a higher rate."},
        {"id": "gemini-2.5-pro", "aliases": [], "input": 1.25, "output": 10,
         "note": "Prompts over 200,000 tokens are charged at a higher rate."},
        {"id": "gemini-2.5-flash", "aliases": [], "input": 0.3, "output": 2.5},
        {"id": "gemini-2.5-flash-lite", "aliases": [], "input": 0.1, "output": 0.4}
      ]
    },
    "deepseek": {
      "source": "https://api-docs.deepseek.com/quick_start/pricing",
      "models": [
        {"id": "deepseek-flash", "aliases": ["deepseek-v4-flash", "deepseek-v4-flash-vision-exp"], "input": 0.3, "output": 1.2, "cache_read": 0.006}
      ]
    },
    "moonshot": {
      "source": "https://platform.moonshot.ai/docs/pricing/chat",
      "models": []
    },
    "mistral": {
      "source": "https://mistral.ai/pricing",
      "models": [
        {"id": "mistral-small-2603", "aliases": ["mistral-small-latest"], "input": 0.15, "output": 0.6}
      ]
    },
    "xai": {
      "source": "https://docs.x.ai/docs/models",
      "models": [
        {"id": "grok-4.20-0309-reasoning", "aliases": [], "input": 1.25, "output": 2.5, "cache_read": 0.2}
      ]
    },
    "groq": {
      "source": "https://groq.com/pricing",
      "models": [
        {"id": "openai/gpt-oss-120b", "aliases": [], "input": 0.15, "output": 0.6}
      ]
    }
  }
})json";

} // namespace usage::pricing
