// The price list the account tests share: audio 2 a minute, review 30, answers 5 ("auto")
// or 8 ("default"), screenshot solves 10. Tests only.
import type { CreditPricing } from "./credits";

export const TEST_PRICING: CreditPricing = {
  audio: 2,
  review: 30,
  models: {
    voice: [
      { value: "auto", credits: 5 },
      { value: "default", credits: 8 },
    ],
    screenshot: [{ value: "auto", credits: 10 }],
  },
};
