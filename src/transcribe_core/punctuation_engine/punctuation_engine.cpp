/*
 * Moves a loaded CtTransformer value to the heap so callers can share it, hands a load failure on
 * as it came, and supplies an engine that merely copies its input.
 */
#include "transcribe_core/punctuation_engine/punctuation_engine.h"

#include "transcribe_core/punctuation_engine/ct_transformer.h"

namespace kv {

CoreResult<std::shared_ptr<PunctuationEngine>> CtTransformerFactory::create(
    PunctuationModelFiles files) const {
  auto engine = load_ct_transformer(std::move(files));
  if (!engine) return std::move(engine).error();
  return std::shared_ptr<PunctuationEngine>(std::make_shared<CtTransformer>(std::move(*engine)));
}

TextResult<std::string> PassthroughPunctuation::punctuate(std::string_view text) const {
  return std::string(text);
}

}  // namespace kv
