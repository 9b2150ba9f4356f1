#include "transcribe_core/punctuation_engine/punctuation_engine.h"

#include "transcribe_core/punctuation_engine/ct_transformer.h"

namespace kv {

TextResult<std::shared_ptr<PunctuationEngine>> CtTransformerFactory::create(
    PunctuationModelFiles files) const {
  auto engine = load_ct_transformer(std::move(files));
  if (!engine) return Err(std::move(engine).error());
  return std::shared_ptr<PunctuationEngine>(std::make_shared<CtTransformer>(std::move(*engine)));
}

CoreResult<std::shared_ptr<PunctuationEngine>> PunctuationEngineFactory::create_classified(
    PunctuationModelFiles files) const {
  auto engine = create(std::move(files));
  if (!engine) return TranscribeCoreError(std::move(engine).error());
  return std::move(*engine);
}

CoreResult<std::shared_ptr<PunctuationEngine>> CtTransformerFactory::create_classified(
    PunctuationModelFiles files) const {
  auto engine = load_ct_transformer_classified(std::move(files));
  if (!engine) return std::move(engine).error();
  return std::shared_ptr<PunctuationEngine>(std::make_shared<CtTransformer>(std::move(*engine)));
}

TextResult<std::string> PassthroughPunctuation::punctuate(std::string_view text) const {
  return std::string(text);
}

}  // namespace kv
