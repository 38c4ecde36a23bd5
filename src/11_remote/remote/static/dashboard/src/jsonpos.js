// Field errors of the server ("scheme_errors", "strategy_errors") are
// nested objects whose leaves are messages. These helpers flatten them and
// find the line of each field in the JSON text being edited, so a message
// stands beside the line it is about.

export function flattenErrors(errors, path = []) {
  if (errors === null || errors === undefined) return [];
  if (typeof errors !== 'object') return [{ path, message: String(errors) }];
  const out = [];
  for (const key of Object.keys(errors)) {
    out.push(...flattenErrors(errors[key], [...path, key]));
  }
  return out;
}

// Maps every member and element path of a JSON text to the 1-based line
// where it starts. Returns null when the text is not JSON.
export function indexJsonPaths(text) {
  return scanJson(text).index;
}

// The scan behind both: the path index, or the line where the text stops
// being JSON (browsers' parse errors do not all tell a position).
function scanJson(text) {
  const index = new Map();
  let i = 0;
  let line = 1;
  const n = text.length;
  const fail = () => {
    throw new SyntaxError('bad JSON');
  };
  const ws = () => {
    while (i < n) {
      const c = text[i];
      if (c === '\n') {
        line++;
        i++;
      } else if (c === ' ' || c === '\t' || c === '\r') i++;
      else break;
    }
  };
  const str = () => {
    if (text[i] !== '"') fail();
    let j = i + 1;
    let raw = '';
    while (j < n && text[j] !== '"') {
      if (text[j] === '\\') {
        raw += text.slice(j, j + 2);
        j += 2;
      } else {
        if (text[j] === '\n') fail();
        raw += text[j++];
      }
    }
    if (j >= n) fail();
    i = j + 1;
    return JSON.parse(`"${raw}"`);
  };
  const value = (path) => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      ws();
      if (text[i] === '}') {
        i++;
        return;
      }
      for (;;) {
        ws();
        const keyLine = line;
        const key = str();
        const p = [...path, key];
        index.set(p.join('\u0000'), keyLine);
        ws();
        if (text[i] !== ':') fail();
        i++;
        value(p);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return;
        }
        fail();
      }
    } else if (c === '[') {
      i++;
      ws();
      if (text[i] === ']') {
        i++;
        return;
      }
      for (let k = 0; ; k++) {
        ws();
        const p = [...path, String(k)];
        index.set(p.join('\u0000'), line);
        value(p);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return;
        }
        fail();
      }
    } else if (c === '"') {
      str();
    } else {
      const m = /^(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 64));
      if (!m) fail();
      i += m[0].length;
    }
  };
  try {
    value([]);
    ws();
    if (i !== n) fail();
  } catch {
    return { index: null, errorLine: line };
  }
  return { index, errorLine: null };
}

// The line of a field path, or of its nearest ancestor that the text holds
// (a missing member is reported at the object that lacks it); 1 when no
// part of the path is in the text.
export function lineOfPath(index, path) {
  if (!index) return 1;
  for (let k = path.length; k > 0; k--) {
    const line = index.get(path.slice(0, k).join('\u0000'));
    if (line !== undefined) return line;
  }
  return 1;
}

// Field errors placed on lines: [{line, path, message}], sorted by line.
export function placeErrors(text, errors, basePath = []) {
  const index = indexJsonPaths(text);
  return flattenErrors(errors)
    .map((e) => ({ ...e, line: lineOfPath(index, [...basePath, ...e.path]) }))
    .sort((a, b) => a.line - b.line);
}

// Where a JSON text fails to parse, as a 1-based line, or null.
export function jsonSyntaxError(text) {
  try {
    JSON.parse(text);
    return null;
  } catch (err) {
    return { line: scanJson(text).errorLine || 1, message: err.message };
  }
}
