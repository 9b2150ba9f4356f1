// Maths delimiters that models write besides dollars: \( \) inline, \[ \] display, and a
// whole-line $$ $$ display. The syntax produces the same tokens as the dollar maths syntax,
// so its tree builder (registered by remark-math) makes the maths nodes. Registered after
// remark-math: later syntax extensions are tried first.
import type { Code, Construct, Effects, Extension, State, TokenizeContext } from 'micromark-util-types';

declare module 'micromark-util-types' {
  interface TokenTypeMap {
    mathFlow: 'mathFlow';
    mathFlowFence: 'mathFlowFence';
    mathFlowFenceSequence: 'mathFlowFenceSequence';
    mathFlowValue: 'mathFlowValue';
    mathText: 'mathText';
    mathTextData: 'mathTextData';
    mathTextSequence: 'mathTextSequence';
  }
}

const BACKSLASH = 92;
const DOLLAR = 36;
const PAREN_OPEN = 40;
const PAREN_CLOSE = 41;
const BRACKET_OPEN = 91;
const BRACKET_CLOSE = 93;

const isLineEnding = (code: Code) => code !== null && code < -2;
const isSpace = (code: Code) => code === -2 || code === -1 || code === 32;

function lineEnding(effects: Effects, code: Code): void {
  effects.enter('lineEnding');
  effects.consume(code);
  effects.exit('lineEnding');
}

/** A chunk token (data or value) opened lazily and closed before any other token. */
function chunks(effects: Effects, type: 'mathTextData' | 'mathFlowValue') {
  let open = false;
  return {
    start() {
      if (!open) effects.enter(type);
      open = true;
    },
    end() {
      if (open) effects.exit(type);
      open = false;
    },
  };
}

// "\)" as the closing sequence of inline maths.
const inlineClose: Construct = {
  partial: true,
  tokenize(effects, ok, nok) {
    return (code) => {
      effects.enter('mathTextSequence');
      effects.consume(code);
      return (next: Code) => {
        if (next !== PAREN_CLOSE) return nok(next);
        effects.consume(next);
        effects.exit('mathTextSequence');
        return ok;
      };
    };
  },
};

function tokenizeInline(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  const data = chunks(effects, 'mathTextData');
  const content: State = (code) => {
    if (code === null) return nok(code);
    if (isLineEnding(code)) {
      data.end();
      lineEnding(effects, code);
      return content;
    }
    if (code === BACKSLASH) {
      data.end();
      return effects.attempt(inlineClose, done, backslash)(code);
    }
    data.start();
    effects.consume(code);
    return content;
  };
  const backslash: State = (code) => {
    data.start();
    effects.consume(code);
    return afterBackslash;
  };
  // A second opener before the close: this one is an ordinary escape after all.
  const afterBackslash: State = (code) => {
    if (code === PAREN_OPEN) return nok(code);
    if (code === BACKSLASH) {
      effects.consume(code);
      return content;
    }
    return content(code);
  };
  const done: State = (code) => {
    effects.exit('mathText');
    return ok(code);
  };
  return (code) => {
    effects.enter('mathText');
    effects.enter('mathTextSequence');
    effects.consume(code);
    return (next: Code) => {
      if (next !== PAREN_OPEN) return nok(next);
      effects.consume(next);
      effects.exit('mathTextSequence');
      return content;
    };
  };
}

/** A closing fence: the two marker characters, then only spaces up to the end of the line. */
function closingFence(first: number, second: number): Construct {
  return {
    partial: true,
    tokenize(effects, ok, nok) {
      let spaces = false;
      const trailing: State = (code) => {
        if (isSpace(code)) {
          if (!spaces) effects.enter('whitespace');
          spaces = true;
          effects.consume(code);
          return trailing;
        }
        if (spaces) effects.exit('whitespace');
        spaces = false;
        if (code !== null && !isLineEnding(code)) return nok(code);
        effects.exit('mathFlowFence');
        return ok(code);
      };
      return (code) => {
        if (code !== first) return nok(code);
        effects.enter('mathFlowFence');
        effects.enter('mathFlowFenceSequence');
        effects.consume(code);
        return (next: Code) => {
          if (next !== second) return nok(next);
          effects.consume(next);
          effects.exit('mathFlowFenceSequence');
          return trailing;
        };
      };
    },
  };
}

const bracketClose = closingFence(BACKSLASH, BRACKET_CLOSE);
const dollarClose = closingFence(DOLLAR, DOLLAR);

// The next line, unless it is a lazy one (a quote or list line without its marker).
const nonLazyLine: Construct = {
  partial: true,
  tokenize(effects, ok, nok) {
    const self = this;
    return (code) => {
      lineEnding(effects, code);
      return (next: Code) => (self.parser.lazy[self.now().line] ? nok(next) : ok(next));
    };
  },
};

function openingFence(effects: Effects, first: Code, then: (code: Code) => boolean, next: State, nok: State): State {
  effects.enter('mathFlow');
  effects.enter('mathFlowFence');
  effects.enter('mathFlowFenceSequence');
  effects.consume(first);
  return (code) => {
    if (!then(code)) return nok(code);
    effects.consume(code);
    effects.exit('mathFlowFenceSequence');
    effects.exit('mathFlowFence');
    return next;
  };
}

function tokenizeBracketDisplay(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  const tail = this.events[this.events.length - 1];
  const indent = tail && tail[1].type === 'linePrefix' ? tail[2].sliceSerialize(tail[1], true).length : 0;
  const value = chunks(effects, 'mathFlowValue');
  let stripped = 0;

  const content: State = (code) => {
    if (code === null) return nok(code);
    if (isLineEnding(code)) {
      value.end();
      return effects.attempt(nonLazyLine, lineStart, nok)(code);
    }
    if (code === BACKSLASH) {
      value.end();
      return effects.attempt(bracketClose, done, backslash)(code);
    }
    value.start();
    effects.consume(code);
    return content;
  };
  // Up to the opening line's indentation is removed from each following line.
  const lineStart: State = (code) => {
    if (isSpace(code) && stripped < indent) {
      if (stripped === 0) effects.enter('linePrefix');
      stripped += 1;
      effects.consume(code);
      return lineStart;
    }
    if (stripped > 0) effects.exit('linePrefix');
    stripped = 0;
    return content(code);
  };
  const backslash: State = (code) => {
    value.start();
    effects.consume(code);
    return afterBackslash;
  };
  const afterBackslash: State = (code) => {
    if (code === BRACKET_OPEN) return nok(code);
    if (code === BACKSLASH) {
      effects.consume(code);
      return content;
    }
    return content(code);
  };
  const done: State = (code) => {
    effects.exit('mathFlow');
    return ok(code);
  };
  return (code) => openingFence(effects, code, (c) => c === BRACKET_OPEN, content, nok);
}

function tokenizeDollarLine(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  const value = chunks(effects, 'mathFlowValue');
  let backslashes = 0;
  const content: State = (code) => {
    if (code === null || isLineEnding(code)) return nok(code);
    if (code === DOLLAR && backslashes % 2 === 0) {
      value.end();
      return effects.attempt(dollarClose, done, dollar)(code);
    }
    backslashes = code === BACKSLASH ? backslashes + 1 : 0;
    value.start();
    effects.consume(code);
    return content;
  };
  const dollar: State = (code) => {
    value.start();
    effects.consume(code);
    backslashes = 0;
    return content;
  };
  const done: State = (code) => {
    effects.exit('mathFlow');
    return ok(code);
  };
  // "$$" not followed by a third "$".
  const afterOpening: State = (code) => (code === DOLLAR ? nok(code) : content(code));
  return (code) => openingFence(effects, code, (c) => c === DOLLAR, afterOpening, nok);
}

const inlineMath: Construct = { name: 'mathTextBackslash', tokenize: tokenizeInline };
const bracketDisplay: Construct = { name: 'mathFlowBracket', tokenize: tokenizeBracketDisplay, concrete: true };
const dollarLine: Construct = { name: 'mathFlowDollarLine', tokenize: tokenizeDollarLine, concrete: true };

export function mathDelimiters(): Extension {
  return {
    text: { [BACKSLASH]: inlineMath },
    flow: { [BACKSLASH]: bracketDisplay, [DOLLAR]: dollarLine },
  };
}

/** The remark plug-in; list it after remark-math. */
export function remarkMathDelimiters(this: { data(): Record<string, unknown> }): void {
  const data = this.data() as { micromarkExtensions?: Extension[] };
  (data.micromarkExtensions ??= []).push(mathDelimiters());
}
