// Renders one chat reply: mathematics first (so Markdown cannot eat its backslashes and
// underscores), then Markdown with raw HTML off, then the sanitiser over the final HTML.
// The height of the result goes back to the program in the title, "tavi-rich:<rev>:<h>",
// and as the result of render().
(function () {
  'use strict';

  var OPEN = '\uE000';
  var CLOSE = '\uE001';
  var placeholder = /\uE000(\d+)\uE001/g;

  var md = window.markdownit('default', {
    html: false,
    linkify: true,
    breaks: true,
    typographer: false
  });

  // Pictures are never fetched: a picture becomes a link to its address, named by its text.
  md.renderer.rules.image = function (tokens, idx, options, env, self) {
    var token = tokens[idx];
    var src = token.attrGet('src') || '';
    var alt = self.renderInlineAsText(token.children || [], options, env) || src;
    return '<a href="' + md.utils.escapeHtml(src) + '">' + md.utils.escapeHtml(alt) + '</a>';
  };
  // Wide tables scroll sideways inside the reply.
  md.renderer.rules.table_open = function () { return '<div class="tavi-scroll"><table>\n'; };
  md.renderer.rules.table_close = function () { return '</table></div>\n'; };

  function isSpace(c) { return c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f' || c === '\v'; }
  function isDigit(c) { return c >= '0' && c <= '9'; }

  // A fenced code block that starts at `i` (a line start): the index after its closing
  // fence line, or -1 when no fence starts here. An unclosed fence runs to the end.
  function fenceEnd(text, i) {
    var m = /^ {0,3}(`{3,}|~{3,})/.exec(text.slice(i, i + 256));
    if (!m)
      return -1;
    var fence = m[1];
    var close = new RegExp('^ {0,3}' + (fence[0] === '`' ? '`' : '~') + '{' + fence.length + ',}[ \\t]*$');
    var pos = text.indexOf('\n', i);
    while (pos !== -1) {
      var next = text.indexOf('\n', pos + 1);
      var line = text.slice(pos + 1, next === -1 ? text.length : next);
      if (close.test(line))
        return next === -1 ? text.length : next;
      pos = next;
    }
    return text.length;
  }

  // Pulls $$…$$, \[…\], \(…\) and $…$ out of the text, leaving placeholders that Markdown
  // passes through untouched. Code spans and fenced code keep their dollars. An inline $…$
  // needs no space just inside either dollar and no digit right after the closing one, so
  // "$5 and $6" stays text.
  function extractMath(text) {
    var formulas = [];
    var out = '';
    var i = 0;
    var n = text.length;
    var lineStart = true;
    function keep(tex, display, end) {
      out += OPEN + formulas.length + CLOSE;
      formulas.push({ tex: tex, display: display });
      i = end;
      lineStart = false;
    }
    while (i < n) {
      if (lineStart) {
        var end = fenceEnd(text, i);
        if (end !== -1) {
          out += text.slice(i, end);
          i = end;
          lineStart = false;
          continue;
        }
      }
      var c = text[i];
      if (c === '\\') {
        var d = text[i + 1];
        if (d === '(' || d === '[') {
          var closing = d === '(' ? '\\)' : '\\]';
          var stop = text.indexOf(closing, i + 2);
          if (stop !== -1 && text.slice(i + 2, stop).trim() !== '') {
            keep(text.slice(i + 2, stop), d === '[', stop + 2);
            continue;
          }
        }
        out += text.slice(i, i + 2);
        lineStart = d === '\n';
        i += 2;
        continue;
      }
      if (c === '`') {
        var run = 1;
        while (text[i + run] === '`')
          ++run;
        var ticks = text.slice(i, i + run);
        var search = i + run;
        var found = -1;
        while (search < n) {
          var at = text.indexOf(ticks, search);
          if (at === -1)
            break;
          var after = at + run;
          if (text[after] !== '`') {
            found = at;
            break;
          }
          while (text[after] === '`')
            ++after;
          search = after;
        }
        var endCode = found === -1 ? i + run : found + run;
        out += text.slice(i, endCode);
        i = endCode;
        lineStart = false;
        continue;
      }
      if (c === '$') {
        if (text[i + 1] === '$') {
          var stopDisplay = text.indexOf('$$', i + 2);
          if (stopDisplay !== -1 && text.slice(i + 2, stopDisplay).trim() !== '') {
            keep(text.slice(i + 2, stopDisplay), true, stopDisplay + 2);
            continue;
          }
          out += '$$';
          i += 2;
          lineStart = false;
          continue;
        }
        var first = text[i + 1];
        if (first !== undefined && !isSpace(first)) {
          var j = i + 1;
          var closer = -1;
          while (j < n && text[j] !== '\n') {
            if (text[j] === '\\') {
              j += 2;
              continue;
            }
            if (text[j] === '$' && j > i + 1 && !isSpace(text[j - 1]) && !isDigit(text[j + 1] || '')) {
              closer = j;
              break;
            }
            ++j;
          }
          if (closer !== -1) {
            keep(text.slice(i + 1, closer), false, closer + 1);
            continue;
          }
        }
      }
      out += c;
      lineStart = c === '\n';
      ++i;
    }
    return { text: out, formulas: formulas };
  }

  function renderFormula(formula) {
    try {
      return window.katex.renderToString(formula.tex, {
        displayMode: formula.display,
        throwOnError: false,
        trust: false,
        strict: 'ignore',
        maxExpand: 1000,
        output: 'htmlAndMathml'
      });
    } catch (e) {
      return '<span class="tavi-math-error">' + md.utils.escapeHtml(formula.tex) + '</span>';
    }
  }

  var purifyOptions = {
    USE_PROFILES: { html: true, mathMl: true, svg: true },
    FORBID_TAGS: ['img', 'image', 'picture', 'source', 'video', 'audio', 'track', 'iframe', 'frame',
      'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'style', 'link', 'meta', 'base'],
    FORBID_ATTR: ['target', 'srcset', 'ping', 'formaction', 'background', 'poster'],
    ALLOW_DATA_ATTR: false
  };

  var root = null;
  var revision = null;

  function contentHeight() {
    return Math.max(1, Math.ceil(root.getBoundingClientRect().height));
  }

  function report() {
    if (root === null || revision === null)
      return 0;
    var h = contentHeight();
    var title = 'tavi-rich:' + revision + ':' + h;
    if (document.title !== title)
      document.title = title;
    return h;
  }

  function render(text, rev, mode) {
    root = document.getElementById('root');
    revision = String(rev);
    // The private-use marks are ours; a reply that carries them gets them replaced.
    var source = (typeof text === 'string' ? text : '').replace(/[\uE000\uE001]/g, '\uFFFD');
    var pulled = extractMath(source);
    var html = md.render(pulled.text).replace(placeholder, function (whole, index) {
      var formula = pulled.formulas[Number(index)];
      return formula ? renderFormula(formula) : whole;
    });
    root.innerHTML = window.DOMPurify.sanitize(html, purifyOptions);
    return { height: report() };
  }

  // Later layout changes (fonts arriving, a new width) report the height again.
  window.addEventListener('resize', report);
  if (window.ResizeObserver) {
    document.addEventListener('DOMContentLoaded', function () {
      new ResizeObserver(report).observe(document.getElementById('root'));
    });
  }
  if (document.fonts) {
    document.fonts.addEventListener('loadingdone', report);
    document.fonts.ready.then(report);
  }

  Object.defineProperty(window, 'TaviRich', {
    value: Object.freeze({ render: render }),
    writable: false,
    configurable: false
  });
})();
