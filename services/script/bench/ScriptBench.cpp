// Small programs run in this runtime and, in the same process, the same
// programs in the Duktape engine as the baseline; prints the ratios.

#include <benchmark/benchmark.h>
#include <duktape.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "services/script/APMPRuntime.h"
#include "services/script/tests/ScriptTestSupport.h"

namespace {

struct Program {
    const char* name;
    const char* entities;  // this runtime's notation (see ScriptTestSupport.h)
    const char* javascript;
    const char* expected;  // the result both must produce
};

// Every shape of program a server may send: loops, calls, closures,
// element and property access, strings, sorting, patterns and switches,
// then every operator and kind of statement.
const Program kPrograms[] = {
    {"WhileLoop",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
     "(42 (23 (15 \"i\") 20000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; while (i < 20000) { s = s + i; i = i + 1; } "
     "return s; }",
     "199990000"},
    {"ForLoop",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
     "(63 (7 \"i\") (23 (15 \"i\") 20000) (3 \"i\" (0 (15 \"i\") 1)) "
     "(46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
     "function run() { var s = 0; for (var i = 0; i < 20000; i = i + 1) { s = s + i; } "
     "return s; }",
     "199990000"},
    {"FunctionCalls",
     "(50 \"add\" (7 \"a\" \"b\") (36 (0 (15 \"a\") (15 \"b\")))) "
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
     "(42 (23 (15 \"i\") 10000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"s\" (add (15 \"s\") (15 \"i\"))))) (15 \"s\")",
     "function add(a, b) { return a + b; } "
     "function run() { var i = 0; var s = 0; while (i < 10000) { s = add(s, i); i = i + 1; } "
     "return s; }",
     "49995000"},
    {"Recursion",
     "(50 \"fib\" (7 \"n\") (22 (23 (15 \"n\") 2) (36 (15 \"n\"))) "
     "(36 (0 (fib (37 (15 \"n\") 1)) (fib (37 (15 \"n\") 2))))) (fib 18)",
     "function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } "
     "function run() { return fib(18); }",
     "2584"},
    {"Closures",
     "(50 \"counter\" (7) (41 \"n\") (3 \"n\" 0) "
     "(36 (51 \"\" (7) (3 \"n\" (0 (15 \"n\") 1)) (36 (15 \"n\"))))) "
     "(41 \"next\" \"i\" \"t\") (3 \"next\" (counter)) (3 \"i\" 0) (3 \"t\" 0) "
     "(42 (23 (15 \"i\") 10000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"t\" (0 (15 \"t\") (next))))) (15 \"t\")",
     "function counter() { var n = 0; return function () { n = n + 1; return n; }; } "
     "function run() { var next = counter(); var i = 0; var t = 0; "
     "while (i < 10000) { t = t + next(); i = i + 1; } return t; }",
     "50005000"},
    {"ArrayElements",
     "(41 \"a\" \"i\" \"s\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"s\" 0) "
     "(42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (43 (15 \"a\") (15 \"i\") (26 (15 \"i\") 2)))) (3 \"i\" 0) "
     "(42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"s\" (0 (15 \"s\") (16 (15 \"a\") (15 \"i\")))))) (15 \"s\")",
     "function run() { var a = []; var i = 0; var s = 0; "
     "while (i < 5000) { a[i] = i * 2; i = i + 1; } i = 0; "
     "while (i < 5000) { s = s + a[i]; i = i + 1; } return s; }",
     "24995000"},
    {"ObjectProperties",
     "(41 \"o\" \"i\") (3 \"o\" (8 \"x\" 0 \"y\" 1)) (3 \"i\" 0) "
     "(42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") (16 (15 \"o\") \"y\"))) "
     "(43 (15 \"o\") \"y\" (0 (16 (15 \"o\") \"y\") 1)))) (16 (15 \"o\") \"x\")",
     "function run() { var o = {x: 0, y: 1}; var i = 0; "
     "while (i < 5000) { o.x = o.x + o.y; o.y = o.y + 1; i = i + 1; } return o.x; }",
     "12502500"},
    {"StringBuilding",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" \"\") "
     "(42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"s\" (0 (15 \"s\") \"ab\")))) (16 (15 \"s\") \"length\")",
     "function run() { var i = 0; var s = ''; while (i < 5000) { s = s + 'ab'; i = i + 1; } "
     "return s.length; }",
     "10000"},
    {"StringMethods",
     "(41 \"s\" \"i\" \"n\") (3 \"s\" \"the quick brown fox jumps\") (3 \"i\" 0) (3 \"n\" 0) "
     "(42 (23 (15 \"i\") 2000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"n\" (0 (15 \"n\") (16 (2 (2 (15 \"s\") \"substring\" (46 4 (0 4 (25 (15 \"i\") "
     "10)))) "
     "\"toUpperCase\" (46)) \"length\"))) "
     "(22 (20 (2 (15 \"s\") \"charAt\" (46 (25 (15 \"i\") 25))) \"o\") "
     "(3 \"n\" (0 (15 \"n\") 100))))) (15 \"n\")",
     "function run() { var s = 'the quick brown fox jumps'; var i = 0; var n = 0; "
     "while (i < 2000) { n = n + s.substring(4, 4 + i % 10).toUpperCase().length; "
     "if (s.charAt(i % 25) === 'o') n = n + 100; i = i + 1; } return n; }",
     "25000"},
    {"SortWithComparator",
     "(41 \"a\" \"i\" \"x\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"x\" 1) "
     "(42 (23 (15 \"i\") 2000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"x\" (25 (0 (26 (15 \"x\") 1103) 12345) 65536)) "
     "(2 (15 \"a\") \"push\" (46 (15 \"x\"))))) "
     "(2 (15 \"a\") \"sort\" (46 (51 \"\" (7 \"p\" \"q\") (36 (37 (15 \"p\") (15 \"q\")))))) "
     "(0 (0 (0 (16 (15 \"a\") 0) \",\") (0 (16 (15 \"a\") 1000) \",\")) (16 (15 \"a\") 1999))",
     "function run() { var a = []; var i = 0; var x = 1; while (i < 2000) { "
     "x = (x * 1103 + 12345) % 65536; a.push(x); i = i + 1; } "
     "a.sort(function (p, q) { return p - q; }); return a[0] + ',' + a[1000] + ',' + a[1999]; }",
     "40,32424,65496"},
    {"RegularExpressions",
     "(41 \"s\" \"i\" \"n\") (3 \"s\" \"order 7731 shipped in 12 boxes\") (3 \"i\" 0) (3 \"n\" 0) "
     "(42 (23 (15 \"i\") 1000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (3 \"n\" (0 (15 \"n\") (2 (15 \"s\") \"search\" (46 \"[0-9]+ b\")))))) (15 \"n\")",
     "function run() { var s = 'order 7731 shipped in 12 boxes'; var i = 0; var n = 0; "
     "while (i < 1000) { n = n + s.search('[0-9]+ b'); i = i + 1; } return n; }",
     "22000"},
    {"Switch",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) "
     "(42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false "
     "(46 (38 (25 (15 \"i\") 4) (46 0 1 2) "
     "(46 (53 (3 \"s\" (0 (15 \"s\") 1)) (4)) (53 (3 \"s\" (0 (15 \"s\") 2)) (4)) "
     "(53 (3 \"s\" (0 (15 \"s\") 3)) (4)) (3 \"s\" (0 (15 \"s\") 4)))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; while (i < 5000) { switch (i % 4) { "
     "case 0: s = s + 1; break; case 1: s = s + 2; break; case 2: s = s + 3; break; "
     "default: s = s + 4; } i = i + 1; } return s; }",
     "12500"},
    // Shapes beyond the loops above: every operator, every kind of
    // statement and the data work programs typically do. Duktape has no
    // for-of loop: its side of that shape walks the indices.
    {"Ternary",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 20000) (3 \"i\" (0 (15 \"i\") "
     "1)) false (46 (3 \"s\" (0 (15 \"s\") (39 (20 (25 (15 \"i\") 3) 0) 2 1))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; while (i < 20000) { s = s + (i % 3 === 0 ? 2 : 1); i "
     "= i + 1; } return s; }",
     "26667"},
    {"UnaryOperators",
     "(41 \"i\" \"s\" \"t\") (3 \"i\" 0) (3 \"s\" 0) (3 \"t\" 1) (42 (23 (15 \"i\") 20000) (3 "
     "\"i\" (0 (15 \"i\") 1)) false (46 (22 (28 (25 (15 \"i\") 4)) (46 (3 \"s\" (0 (15 \"s\") "
     "1)))) (3 \"t\" (27 (15 \"t\"))) (3 \"s\" (0 (15 \"s\") (15 \"t\"))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; var t = 1; while (i < 20000) { if (!(i % 4)) s = s + "
     "1; t = -t; s = s + t; i = i + 1; } return s; }",
     "5000"},
    {"BitwiseHashing",
     "(41 \"i\" \"h\") (3 \"i\" 0) (3 \"h\" 5381) (42 (23 (15 \"i\") 20000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (3 \"h\" (56 (0 (0 (57 (15 \"h\") 5) (15 \"h\")) (56 (15 \"i\") 255)) "
     "65535)) (3 \"h\" (59 (56 (62 (15 \"h\") (61 (15 \"h\") 3)) (58 256)) (56 (15 \"i\") 1))))) "
     "(15 \"h\")",
     "function run() { var i = 0; var h = 5381; while (i < 20000) { h = ((h << 5) + h + (i & "
     "255)) & 65535; h = ((h ^ (h >>> 3)) & ~256) | (i & 1); i = i + 1; } return h; }",
     "59957"},
    {"LogicalChains",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 20000) (3 \"i\" (0 (15 \"i\") "
     "1)) false (46 (22 (30 (1 (20 (25 (15 \"i\") 3) 0) (20 (25 (15 \"i\") 5) 0)) (20 (25 (15 "
     "\"i\") 7) 0)) (46 (3 \"s\" (0 (15 \"s\") 1)))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; while (i < 20000) { if (i % 3 === 0 && i % 5 === 0 "
     "|| i % 7 === 0) s = s + 1; i = i + 1; } return s; }",
     "4001"},
    {"LogicalValues",
     "(41 \"i\" \"s\" \"v\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 10000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (3 \"v\" (30 (1 (20 (25 (15 \"i\") 5) 0) (15 \"i\")) -1)) (3 \"s\" (0 "
     "(15 \"s\") (15 \"v\"))))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; var v; while (i < 10000) { v = (i % 5 === 0) && i || "
     "-1; s = s + v; i = i + 1; } return s; }",
     "9986999"},
    {"DoWhile",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 20000) (44) true (46 (3 \"s\" "
     "(0 (15 \"s\") (15 \"i\"))) (3 \"i\" (0 (15 \"i\") 1)))) (15 \"s\")",
     "function run() { var i = 0; var s = 0; do { s = s + i; i = i + 1; } while (i < 20000); "
     "return s; }",
     "199990000"},
    {"BreakContinue",
     "(41 \"i\" \"s\") (3 \"s\" 0) (3 \"i\" 0) (63 (7 \"i\") (23 (15 \"i\") 30000) (3 \"i\" (0 "
     "(15 \"i\") 1)) (46 (22 (20 (25 (15 \"i\") 3) 0) (46 (6))) (22 (18 (15 \"i\") 15000) (46 "
     "(4))) (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
     "function run() { var s = 0; for (var i = 0; i < 30000; i = i + 1) { if (i % 3 === 0) "
     "continue; if (i > 15000) break; s = s + i; } return s; }",
     "75000000"},
    {"NestedLoops2D",
     "(41 \"g\" \"r\" \"i\" \"j\" \"s\") (3 \"g\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 100) (3 "
     "\"i\" (0 (15 \"i\") 1)) false (46 (3 \"r\" (7)) (3 \"j\" 0) (42 (23 (15 \"j\") 100) (3 "
     "\"j\" (0 (15 \"j\") 1)) false (46 (2 (15 \"r\") \"push\" (46 (25 (26 (15 \"i\") (15 \"j\")) "
     "7))))) (2 (15 \"g\") \"push\" (46 (15 \"r\"))))) (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") "
     "100) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"j\" 0) (42 (23 (15 \"j\") 100) (3 \"j\" (0 "
     "(15 \"j\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (16 (16 (15 \"g\") (15 \"i\")) (15 "
     "\"j\")))))))) (15 \"s\")",
     "function run() { var g = []; var r; var i = 0; var j; var s; while (i < 100) { r = []; j = "
     "0; while (j < 100) { r.push((i * j) % 7); j = j + 1; } g.push(r); i = i + 1; } s = 0; i = "
     "0; while (i < 100) { j = 0; while (j < 100) { s = s + g[i][j]; j = j + 1; } i = i + 1; } "
     "return s; }",
     "25285"},
    {"ForIn",
     "(41 \"o\" \"i\" \"s\") (3 \"o\" (8)) (3 \"i\" 0) (42 (23 (15 \"i\") 1000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (43 (15 \"o\") (0 \"k\" (15 \"i\")) (15 \"i\")))) (3 \"s\" 0) (55 "
     "\"k\" (15 \"o\") (46 (3 \"s\" (0 (15 \"s\") (16 (15 \"o\") (15 \"k\")))))) (15 \"s\")",
     "function run() { var o = {}; var i = 0; var s = 0; while (i < 1000) { o['k' + i] = i; i = i "
     "+ 1; } for (var k in o) { s = s + o[k]; } return s; }",
     "499500"},
    {"ForOf",
     "(41 \"a\" \"i\" \"s\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (15 \"i\"))))) (3 \"s\" 0) (66 \"x\" (15 "
     "\"a\") (46 (3 \"s\" (0 (15 \"s\") (15 \"x\"))))) (15 \"s\")",
     "function run() { var a = []; var i = 0; var s = 0; while (i < 5000) { a.push(i); i = i + 1; "
     "} for (var j = 0; j < a.length; j = j + 1) { s = s + a[j]; } return s; }",
     "12497500"},
    {"SwitchOnTexts",
     "(41 \"n\" \"i\" \"s\") (3 \"n\" (7 \"red\" \"green\" \"blue\" \"other\")) (3 \"i\" 0) (3 "
     "\"s\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (38 (16 (15 \"n\") "
     "(25 (15 \"i\") 4)) (46 \"red\" \"green\" \"blue\") (46 (53 (3 \"s\" (0 (15 \"s\") 1)) (4)) "
     "(53 (3 \"s\" (0 (15 \"s\") 2)) (4)) (53 (3 \"s\" (0 (15 \"s\") 3)) (4)) (3 \"s\" (0 (15 "
     "\"s\") 4)))))) (15 \"s\")",
     "function run() { var n = ['red', 'green', 'blue', 'other']; var i = 0; var s = 0; while (i "
     "< 5000) { switch (n[i % 4]) { case 'red': s = s + 1; break; case 'green': s = s + 2; break; "
     "case 'blue': s = s + 3; break; default: s = s + 4; } i = i + 1; } return s; }",
     "12500"},
    {"TextComparison",
     "(41 \"w\" \"i\" \"n\") (3 \"w\" (7 \"pear\" \"apple\" \"fig\" \"kiwi\" \"plum\")) (3 \"i\" "
     "0) (3 \"n\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (23 (16 "
     "(15 \"w\") (25 (15 \"i\") 5)) (16 (15 \"w\") (25 (0 (15 \"i\") 1) 5))) (46 (3 \"n\" (0 (15 "
     "\"n\") 1)))) (22 (20 (16 (15 \"w\") (25 (15 \"i\") 5)) \"fig\") (46 (3 \"n\" (0 (15 \"n\") "
     "10)))))) (15 \"n\")",
     "function run() { var w = ['pear', 'apple', 'fig', 'kiwi', 'plum']; var i = 0; var n = 0; "
     "while (i < 5000) { if (w[i % 5] < w[(i + 1) % 5]) n = n + 1; if (w[i % 5] === 'fig') n = n "
     "+ 10; i = i + 1; } return n; }",
     "13000"},
    {"Queue",
     "(41 \"q\" \"i\" \"s\") (3 \"q\" (7)) (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 5000) (3 "
     "\"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"q\") \"push\" (46 (15 \"i\"))) (22 (18 (16 (15 "
     "\"q\") \"length\") 100) (46 (3 \"s\" (0 (15 \"s\") (2 (15 \"q\") \"shift\" (46)))))))) (15 "
     "\"s\")",
     "function run() { var q = []; var i = 0; var s = 0; while (i < 5000) { q.push(i); if "
     "(q.length > 100) s = s + q.shift(); i = i + 1; } return s; }",
     "12002550"},
    {"MapCounter",
     "(41 \"c\" \"i\" \"k\") (3 \"c\" (8)) (3 \"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (3 \"k\" (0 \"k\" (25 (15 \"i\") 37))) (43 (15 \"c\") (15 \"k\") (0 "
     "(30 (16 (15 \"c\") (15 \"k\")) 0) 1)))) (16 (15 \"c\") \"k5\")",
     "function run() { var c = {}; var i = 0; var k; while (i < 5000) { k = 'k' + (i % 37); c[k] "
     "= (c[k] || 0) + 1; i = i + 1; } return c['k5']; }",
     "135"},
    {"TreeRecursion",
     "(50 \"make\" (7 \"d\") (22 (20 (15 \"d\") 0) (46 (36 (45)))) (36 (8 \"v\" (15 \"d\") \"l\" "
     "(make (37 (15 \"d\") 1)) \"r\" (make (37 (15 \"d\") 1))))) (50 \"sum\" (7 \"t\") (22 (20 "
     "(15 \"t\") (45)) (46 (36 0))) (36 (0 (0 (16 (15 \"t\") \"v\") (sum (16 (15 \"t\") \"l\"))) "
     "(sum (16 (15 \"t\") \"r\"))))) (sum (make 10))",
     "function make(d) { if (d === 0) return null; return {v: d, l: make(d - 1), r: make(d - 1)}; "
     "} function sum(t) { if (t === null) return 0; return t.v + sum(t.l) + sum(t.r); } function "
     "run() { return sum(make(10)); }",
     "2036"},
    {"WordCount",
     "(41 \"text\" \"c\" \"i\" \"w\" \"j\") (3 \"text\" \"the cat and the dog and the bird\") (3 "
     "\"c\" (8)) (3 \"i\" 0) (42 (23 (15 \"i\") 300) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
     "\"w\" (2 (15 \"text\") \"split\" (46 \" \"))) (3 \"j\" 0) (42 (23 (15 \"j\") (16 (15 \"w\") "
     "\"length\")) (3 \"j\" (0 (15 \"j\") 1)) false (46 (43 (15 \"c\") (16 (15 \"w\") (15 \"j\")) "
     "(0 (30 (16 (15 \"c\") (16 (15 \"w\") (15 \"j\"))) 0) 1)))))) (16 (15 \"c\") \"the\")",
     "function run() { var text = 'the cat and the dog and the bird'; var c = {}; var i = 0; var "
     "w; var j; while (i < 300) { w = text.split(' '); j = 0; while (j < w.length) { c[w[j]] = "
     "(c[w[j]] || 0) + 1; j = j + 1; } i = i + 1; } return c['the']; }",
     "900"},
    {"StringJoining",
     "(41 \"p\" \"i\") (3 \"p\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 2000) (3 \"i\" (0 (15 \"i\") "
     "1)) false (46 (2 (15 \"p\") \"push\" (46 (0 \"item\" (15 \"i\")))))) (16 (2 (15 \"p\") "
     "\"join\" (46 \",\")) \"length\")",
     "function run() { var p = []; var i = 0; while (i < 2000) { p.push('item' + i); i = i + 1; } "
     "return p.join(',').length; }",
     "16889"},
    {"TypeChecks",
     "(41 \"v\" \"i\" \"n\") (3 \"v\" (7 1 \"a\" true 2)) (3 \"i\" 0) (3 \"n\" 0) (42 (23 (15 "
     "\"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (40 (16 (15 \"v\") (25 (15 \"i\") "
     "4))) \"number\") (46 (3 \"n\" (0 (15 \"n\") 1)))))) (15 \"n\")",
     "function run() { var v = [1, 'a', true, 2]; var i = 0; var n = 0; while (i < 5000) { if "
     "(typeof v[i % 4] === 'number') n = n + 1; i = i + 1; } return n; }",
     "2500"},
    {"BinarySearch",
     "(41 \"a\" \"i\" \"k\" \"lo\" \"hi\" \"mid\" \"f\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 "
     "\"i\") 1000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"a\") \"push\" (46 (26 (15 \"i\") "
     "3))))) (3 \"f\" 0) (3 \"k\" 0) (42 (23 (15 \"k\") 2000) (3 \"k\" (0 (15 \"k\") 1)) false "
     "(46 (3 \"lo\" 0) (3 \"hi\" 999) (42 (24 (15 \"lo\") (15 \"hi\")) (44) false (46 (3 \"mid\" "
     "(60 (0 (15 \"lo\") (15 \"hi\")) 1)) (22 (20 (16 (15 \"a\") (15 \"mid\")) (15 \"k\")) (46 (3 "
     "\"f\" (0 (15 \"f\") 1)) (4))) (22 (23 (16 (15 \"a\") (15 \"mid\")) (15 \"k\")) (46 (3 "
     "\"lo\" (0 (15 \"mid\") 1))) (46 (3 \"hi\" (37 (15 \"mid\") 1)))))))) (15 \"f\")",
     "function run() { var a = []; var i = 0; var k; var lo; var hi; var mid; var f = 0; while (i "
     "< 1000) { a.push(i * 3); i = i + 1; } k = 0; while (k < 2000) { lo = 0; hi = 999; while (lo "
     "<= hi) { mid = (lo + hi) >> 1; if (a[mid] === k) { f = f + 1; break; } if (a[mid] < k) lo = "
     "mid + 1; else hi = mid - 1; } k = k + 1; } return f; }",
     "667"},
    // Records, linked and nested data, texts and truths stored in loops,
    // calls with many arguments, and the usual small algorithms.
    {"Records",
     "(41 \"r\" \"i\" \"s\") (3 \"r\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 2000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (2 (15 \"r\") \"push\" (46 (8 \"id\" (15 \"i\") \"score\" (25 (26 (15 "
     "\"i\") 7) 100)))))) (3 \"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") (16 (15 \"r\") \"length\")) "
     "(3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (18 (16 (16 (15 \"r\") (15 \"i\")) \"score\") 50) "
     "(46 (3 \"s\" (0 (15 \"s\") (16 (16 (15 \"r\") (15 \"i\")) \"id\"))))))) (15 \"s\")",
     "function run() { var r = []; var i = 0; while (i < 2000) { r.push({id: i, score: (i * 7) % "
     "100}); i = i + 1; } var s = 0; i = 0; while (i < r.length) { if (r[i].score > 50) s = s + "
     "r[i].id; i = i + 1; } return s; }",
     "983500"},
    {"LinkedList",
     "(41 \"h\" \"i\" \"s\" \"n\") (3 \"h\" (45)) (3 \"i\" 0) (42 (23 (15 \"i\") 3000) (3 \"i\" "
     "(0 (15 \"i\") 1)) false (46 (3 \"h\" (8 \"v\" (15 \"i\") \"next\" (15 \"h\"))))) (3 \"s\" "
     "0) (3 \"n\" (15 \"h\")) (42 (21 (15 \"n\") (45)) (44) false (46 (3 \"s\" (0 (15 \"s\") (16 "
     "(15 \"n\") \"v\"))) (3 \"n\" (16 (15 \"n\") \"next\")))) (15 \"s\")",
     "function run() { var h = null; var i = 0; while (i < 3000) { h = {v: i, next: h}; i = i + "
     "1; } var s = 0; var n = h; while (n !== null) { s = s + n.v; n = n.next; } return s; }",
     "4498500"},
    {"BooleanStores",
     "(41 \"a\" \"i\" \"c\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (43 (15 \"a\") (15 \"i\") (20 (25 (15 \"i\") 3) 0)))) (3 \"c\" 0) (3 "
     "\"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (16 (15 \"a\") "
     "(15 \"i\")) (46 (3 \"c\" (0 (15 \"c\") 1)))))) (15 \"c\")",
     "function run() { var a = []; var i = 0; while (i < 5000) { a[i] = i % 3 === 0; i = i + 1; } "
     "var c = 0; i = 0; while (i < 5000) { if (a[i]) c = c + 1; i = i + 1; } return c; }",
     "1667"},
    {"TextStores",
     "(41 \"a\" \"i\" \"c\") (3 \"a\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (43 (15 \"a\") (15 \"i\") (0 \"x\" (25 (15 \"i\") 10))))) (3 \"c\" 0) "
     "(3 \"i\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (16 (15 "
     "\"a\") (15 \"i\")) \"x3\") (46 (3 \"c\" (0 (15 \"c\") 1)))))) (15 \"c\")",
     "function run() { var a = []; var i = 0; while (i < 5000) { a[i] = 'x' + (i % 10); i = i + "
     "1; } var c = 0; i = 0; while (i < 5000) { if (a[i] === 'x3') c = c + 1; i = i + 1; } return "
     "c; }",
     "500"},
    {"ManyArguments",
     "(50 \"f\" (7 \"a\" \"b\" \"c\" \"d\" \"e\" \"g\") (36 (0 (37 (0 (0 (0 (15 \"a\") (26 (15 "
     "\"b\") 2)) (26 (15 \"c\") 3)) (15 \"d\")) (15 \"e\")) (15 \"g\")))) (41 \"i\" \"s\") (3 "
     "\"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" "
     "(25 (0 (15 \"s\") (f (15 \"i\") (0 (15 \"i\") 1) 2 3 4 5)) 1000003)))) (15 \"s\")",
     "function f(a, b, c, d, e, g) { return a + b * 2 + c * 3 + d - e + g; } function run() { var "
     "i = 0; var s = 0; while (i < 5000) { s = (s + f(i, i + 1, 2, 3, 4, 5)) % 1000003; i = i + "
     "1; } return s; }",
     "552389"},
    {"NestedData",
     "(41 \"d\" \"i\" \"t\" \"r\" \"j\" \"k\" \"g\") (3 \"d\" (8 \"groups\" (7))) (3 \"i\" 0) (42 "
     "(23 (15 \"i\") 50) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (16 (15 \"d\") \"groups\") "
     "\"push\" (46 (8 \"name\" (0 \"g\" (15 \"i\")) \"items\" (7 (15 \"i\") (0 (15 \"i\") 1) (0 "
     "(15 \"i\") 2))))))) (3 \"t\" 0) (3 \"r\" 0) (42 (23 (15 \"r\") 40) (3 \"r\" (0 (15 \"r\") "
     "1)) false (46 (3 \"j\" 0) (42 (23 (15 \"j\") (16 (16 (15 \"d\") \"groups\") \"length\")) (3 "
     "\"j\" (0 (15 \"j\") 1)) false (46 (3 \"g\" (16 (16 (15 \"d\") \"groups\") (15 \"j\"))) (3 "
     "\"k\" 0) (42 (23 (15 \"k\") (16 (16 (15 \"g\") \"items\") \"length\")) (3 \"k\" (0 (15 "
     "\"k\") 1)) false (46 (3 \"t\" (0 (15 \"t\") (16 (16 (15 \"g\") \"items\") (15 "
     "\"k\")))))))))) (15 \"t\")",
     "function run() { var d = {groups: []}; var i = 0; while (i < 50) { d.groups.push({name: 'g' "
     "+ i, items: [i, i + 1, i + 2]}); i = i + 1; } var t = 0; var r = 0; var j; var k; var g; "
     "while (r < 40) { j = 0; while (j < d.groups.length) { g = d.groups[j]; k = 0; while (k < "
     "g.items.length) { t = t + g.items[k]; k = k + 1; } j = j + 1; } r = r + 1; } return t; }",
     "153000"},
    {"SieveOfBooleans",
     "(41 \"p\" \"i\" \"j\" \"c\") (3 \"p\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 10000) (3 \"i\" "
     "(0 (15 \"i\") 1)) false (46 (43 (15 \"p\") (15 \"i\") true))) (43 (15 \"p\") 0 false) (43 "
     "(15 \"p\") 1 false) (3 \"i\" 2) (42 (23 (26 (15 \"i\") (15 \"i\")) 10000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (22 (16 (15 \"p\") (15 \"i\")) (46 (3 \"j\" (26 (15 \"i\") (15 "
     "\"i\"))) (42 (23 (15 \"j\") 10000) (3 \"j\" (0 (15 \"j\") (15 \"i\"))) false (46 (43 (15 "
     "\"p\") (15 \"j\") false))))))) (3 \"c\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") 10000) (3 \"i\" "
     "(0 (15 \"i\") 1)) false (46 (22 (16 (15 \"p\") (15 \"i\")) (46 (3 \"c\" (0 (15 \"c\") "
     "1)))))) (15 \"c\")",
     "function run() { var p = []; var i = 0; while (i < 10000) { p[i] = true; i = i + 1; } p[0] "
     "= false; p[1] = false; i = 2; var j; while (i * i < 10000) { if (p[i]) { j = i * i; while "
     "(j < 10000) { p[j] = false; j = j + i; } } i = i + 1; } var c = 0; i = 0; while (i < 10000) "
     "{ if (p[i]) c = c + 1; i = i + 1; } return c; }",
     "1229"},
    {"MatrixMultiplication",
     "(41 \"n\" \"a\" \"b\" \"c\" \"i\" \"j\" \"k\" \"s\") (3 \"n\" 20) (3 \"a\" (7)) (3 \"b\" "
     "(7)) (3 \"c\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (2 (15 \"a\") \"push\" (46 (7))) (2 (15 \"b\") \"push\" (46 (7))) (2 (15 \"c\") "
     "\"push\" (46 (7))) (3 \"j\" 0) (42 (23 (15 \"j\") (15 \"n\")) (3 \"j\" (0 (15 \"j\") 1)) "
     "false (46 (2 (16 (15 \"a\") (15 \"i\")) \"push\" (46 (0 (15 \"i\") (15 \"j\")))) (2 (16 (15 "
     "\"b\") (15 \"i\")) \"push\" (46 (37 (15 \"i\") (15 \"j\")))) (2 (16 (15 \"c\") (15 \"i\")) "
     "\"push\" (46 0)))))) (3 \"i\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (3 \"j\" 0) (42 (23 (15 \"j\") (15 \"n\")) (3 \"j\" (0 (15 \"j\") 1)) false (46 "
     "(3 \"s\" 0) (3 \"k\" 0) (42 (23 (15 \"k\") (15 \"n\")) (3 \"k\" (0 (15 \"k\") 1)) false (46 "
     "(3 \"s\" (0 (15 \"s\") (26 (16 (16 (15 \"a\") (15 \"i\")) (15 \"k\")) (16 (16 (15 \"b\") "
     "(15 \"k\")) (15 \"j\"))))))) (43 (16 (15 \"c\") (15 \"i\")) (15 \"j\") (15 \"s\")))))) (3 "
     "\"s\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") (15 \"n\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 "
     "\"j\" 0) (42 (23 (15 \"j\") (15 \"n\")) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"s\" (0 "
     "(15 \"s\") (16 (16 (15 \"c\") (15 \"i\")) (15 \"j\")))))))) (15 \"s\")",
     "function run() { var n = 20; var a = []; var b = []; var c = []; var i = 0; var j; var k; "
     "var s; while (i < n) { a.push([]); b.push([]); c.push([]); j = 0; while (j < n) { "
     "a[i].push(i + j); b[i].push(i - j); c[i].push(0); j = j + 1; } i = i + 1; } i = 0; while (i "
     "< n) { j = 0; while (j < n) { s = 0; k = 0; while (k < n) { s = s + a[i][k] * b[k][j]; k = "
     "k + 1; } c[i][j] = s; j = j + 1; } i = i + 1; } s = 0; i = 0; while (i < n) { j = 0; while "
     "(j < n) { s = s + c[i][j]; j = j + 1; } i = i + 1; } return s; }",
     "266000"},
    {"CsvSplitting",
     "(41 \"lines\" \"i\" \"r\" \"f\" \"t\") (3 \"lines\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") "
     "200) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"lines\") \"push\" (46 (0 (0 (0 (0 (0 (0 "
     "\"id\" (15 \"i\")) \",name\") (15 \"i\")) \",\") (26 (15 \"i\") 3)) \",x\"))))) (3 \"t\" 0) "
     "(3 \"r\" 0) (42 (23 (15 \"r\") 10) (3 \"r\" (0 (15 \"r\") 1)) false (46 (3 \"i\" 0) (42 (23 "
     "(15 \"i\") (16 (15 \"lines\") \"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"f\" (2 "
     "(16 (15 \"lines\") (15 \"i\")) \"split\" (46 \",\"))) (3 \"t\" (0 (0 (15 \"t\") (16 (15 "
     "\"f\") \"length\")) (16 (16 (15 \"f\") 1) \"length\"))))))) (15 \"t\")",
     "function run() { var lines = []; var i = 0; var r; var f; var t; while (i < 200) { "
     "lines.push('id' + i + ',name' + i + ',' + (i * 3) + ',x'); i = i + 1; } t = 0; r = 0; while "
     "(r < 10) { i = 0; while (i < lines.length) { f = lines[i].split(','); t = t + f.length + "
     "f[1].length; i = i + 1; } r = r + 1; } return t; }",
     "20900"},
    {"StringScanning",
     "(41 \"s\" \"t\" \"i\" \"c\" \"r\" \"ch\") (3 \"s\" \"the quick brown fox jumps over the "
     "lazy dog \") (3 \"t\" \"\") (3 \"i\" 0) (42 (23 (15 \"i\") 20) (3 \"i\" (0 (15 \"i\") 1)) "
     "false (46 (3 \"t\" (0 (15 \"t\") (15 \"s\"))))) (3 \"c\" 0) (3 \"r\" 0) (42 (23 (15 \"r\") "
     "5) (3 \"r\" (0 (15 \"r\") 1)) false (46 (3 \"i\" 0) (42 (23 (15 \"i\") (16 (15 \"t\") "
     "\"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"ch\" (2 (15 \"t\") \"charAt\" (46 "
     "(15 \"i\")))) (22 (30 (30 (30 (30 (20 (15 \"ch\") \"a\") (20 (15 \"ch\") \"e\")) (20 (15 "
     "\"ch\") \"i\")) (20 (15 \"ch\") \"o\")) (20 (15 \"ch\") \"u\")) (46 (3 \"c\" (0 (15 \"c\") "
     "1)))))))) (15 \"c\")",
     "function run() { var s = 'the quick brown fox jumps over the lazy dog '; var t = ''; var i "
     "= 0; while (i < 20) { t = t + s; i = i + 1; } var c = 0; var r = 0; var ch; while (r < 5) { "
     "i = 0; while (i < t.length) { ch = t.charAt(i); if (ch === 'a' || ch === 'e' || ch === 'i' "
     "|| ch === 'o' || ch === 'u') c = c + 1; i = i + 1; } r = r + 1; } return c; }",
     "1100"},
    {"GroupingByKey",
     "(41 \"g\" \"i\" \"k\" \"s\") (3 \"g\" (8)) (3 \"i\" 0) (42 (23 (15 \"i\") 3000) (3 \"i\" (0 "
     "(15 \"i\") 1)) false (46 (3 \"k\" (0 \"k\" (25 (15 \"i\") 13))) (22 (20 (16 (15 \"g\") (15 "
     "\"k\")) (44)) (46 (43 (15 \"g\") (15 \"k\") (7)))) (2 (16 (15 \"g\") (15 \"k\")) \"push\" "
     "(46 (15 \"i\"))))) (3 \"s\" 0) (47 \"k\" (15 \"g\") (46 (3 \"s\" (0 (15 \"s\") (26 (16 (16 "
     "(15 \"g\") (15 \"k\")) \"length\") (16 (16 (15 \"g\") (15 \"k\")) 0)))))) (15 \"s\")",
     "function run() { var g = {}; var i = 0; var k; while (i < 3000) { k = 'k' + (i % 13); if "
     "(g[k] === undefined) g[k] = []; g[k].push(i); i = i + 1; } var s = 0; for (k in g) { s = s "
     "+ g[k].length * g[k][0]; } return s; }",
     "17985"},
    {"WhileWithAnd",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (42 (1 (23 (15 \"i\") 20000) (23 (15 \"s\") "
     "100000000)) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 "
     "\"s\")",
     "function run() { var i = 0; var s = 0; while (i < 20000 && s < 100000000) { s = s + i; i = "
     "i + 1; } return s; }",
     "100005153"},
    {"ContinueAndBreak",
     "(41 \"i\" \"s\") (3 \"i\" 0) (3 \"s\" 0) (63 (7 \"i\") (23 (15 \"i\") 30000) (3 \"i\" (0 "
     "(15 \"i\") 1)) (46 (22 (20 (25 (15 \"i\") 3) 0) (46 (6))) (22 (18 (15 \"s\") 50000000) (46 "
     "(4))) (3 \"s\" (0 (15 \"s\") (15 \"i\"))))) (15 \"s\")",
     "function run() { var s = 0; for (var i = 0; i < 30000; i = i + 1) { if (i % 3 === 0) "
     "continue; if (s > 50000000) break; s = s + i; } return s; }",
     "50000419"},
    {"TreeOfArrays",
     "(50 \"build\" (7 \"d\") (22 (20 (15 \"d\") 0) (46 (36 (45)))) (36 (7 (15 \"d\") (build (37 "
     "(15 \"d\") 1)) (build (37 (15 \"d\") 1))))) (50 \"walk\" (7 \"t\") (22 (20 (15 \"t\") (45)) "
     "(46 (36 0))) (36 (0 (0 (16 (15 \"t\") 0) (walk (16 (15 \"t\") 1))) (walk (16 (15 \"t\") "
     "2))))) (walk (build 11))",
     "function build(d) { if (d === 0) return null; return [d, build(d - 1), build(d - 1)]; } "
     "function walk(t) { if (t === null) return 0; return t[0] + walk(t[1]) + walk(t[2]); } "
     "function run() { return walk(build(11)); }",
     "4083"},
    {"RecursiveGcd",
     "(50 \"gcd\" (7 \"a\" \"b\") (22 (20 (15 \"b\") 0) (46 (36 (15 \"a\")))) (36 (gcd (15 \"b\") "
     "(25 (15 \"a\") (15 \"b\"))))) (41 \"s\" \"i\") (3 \"s\" 0) (3 \"i\" 1) (42 (23 (15 \"i\") "
     "3000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"s\" (0 (15 \"s\") (gcd (25 (26 (15 \"i\") "
     "7919) 10007) (15 \"i\")))))) (15 \"s\")",
     "function gcd(a, b) { if (b === 0) return a; return gcd(b, a % b); } function run() { var s "
     "= 0; var i = 1; while (i < 3000) { s = s + gcd(i * 7919 % 10007, i); i = i + 1; } return s; "
     "}",
     "8626"},
    {"MixedKinds",
     "(41 \"v\" \"i\" \"n\" \"t\") (3 \"v\" (7)) (3 \"i\" 0) (42 (23 (15 \"i\") 3000) (3 \"i\" (0 "
     "(15 \"i\") 1)) false (46 (2 (15 \"v\") \"push\" (46 (39 (20 (25 (15 \"i\") 4) 0) (15 \"i\") "
     "(39 (20 (25 (15 \"i\") 4) 1) (0 \"s\" (15 \"i\")) (39 (20 (25 (15 \"i\") 4) 2) true "
     "(45)))))))) (3 \"n\" 0) (3 \"t\" 0) (3 \"i\" 0) (42 (23 (15 \"i\") (16 (15 \"v\") "
     "\"length\")) (3 \"i\" (0 (15 \"i\") 1)) false (46 (22 (20 (40 (16 (15 \"v\") (15 \"i\"))) "
     "\"number\") (46 (3 \"n\" (0 (15 \"n\") (16 (15 \"v\") (15 \"i\"))))) (46 (22 (20 (40 (16 "
     "(15 \"v\") (15 \"i\"))) \"string\") (46 (3 \"t\" (0 (15 \"t\") (16 (16 (15 \"v\") (15 "
     "\"i\")) \"length\")))) (46 (22 (20 (16 (15 \"v\") (15 \"i\")) true) (46 (3 \"t\" (0 (15 "
     "\"t\") 1)))))))))) (0 (15 \"n\") (15 \"t\"))",
     "function run() { var v = []; var i = 0; while (i < 3000) { v.push(i % 4 === 0 ? i : i % 4 "
     "=== 1 ? 's' + i : i % 4 === 2 ? true : null); i = i + 1; } var n = 0; var t = 0; i = 0; "
     "while (i < v.length) { if (typeof v[i] === 'number') n = n + v[i]; else if (typeof v[i] === "
     "'string') t = t + v[i].length; else if (v[i] === true) t = t + 1; i = i + 1; } return n + "
     "t; }",
     "1127722"},
    {"FibonacciArray",
     "(41 \"f\" \"i\") (3 \"f\" (7 0 1)) (3 \"i\" 2) (42 (23 (15 \"i\") 3000) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (2 (15 \"f\") \"push\" (46 (25 (0 (16 (15 \"f\") (37 (15 \"i\") 1)) "
     "(16 (15 \"f\") (37 (15 \"i\") 2))) 1000007))))) (16 (15 \"f\") 2999)",
     "function run() { var f = [0, 1]; var i = 2; while (i < 3000) { f.push((f[i - 1] + f[i - 2]) "
     "% 1000007); i = i + 1; } return f[2999]; }",
     "441469"},
    {"StringReversal",
     "(41 \"s\" \"r\" \"k\" \"i\" \"c\") (3 \"s\" \"abcdefghijklmnopqrstuvwxyz0123456789\") (3 "
     "\"k\" 0) (3 \"c\" 0) (42 (23 (15 \"k\") 60) (3 \"k\" (0 (15 \"k\") 1)) false (46 (3 \"r\" "
     "\"\") (3 \"i\" (37 (16 (15 \"s\") \"length\") 1)) (42 (19 (15 \"i\") 0) (3 \"i\" (37 (15 "
     "\"i\") 1)) false (46 (3 \"r\" (0 (15 \"r\") (2 (15 \"s\") \"charAt\" (46 (15 \"i\"))))))) "
     "(3 \"c\" (0 (15 \"c\") (16 (15 \"r\") \"length\"))))) (0 (15 \"c\") (15 \"r\"))",
     "function run() { var s = 'abcdefghijklmnopqrstuvwxyz0123456789'; var r; var k = 0; var i; "
     "var c = 0; while (k < 60) { r = ''; i = s.length - 1; while (i >= 0) { r = r + s.charAt(i); "
     "i = i - 1; } c = c + r.length; k = k + 1; } return c + r; }",
     "21609876543210zyxwvutsrqponmlkjihgfedcba"},
    {"Histogram",
     "(41 \"h\" \"x\" \"i\") (3 \"h\" (7 0 0 0 0 0 0 0 0 0 0)) (3 \"x\" 1) (3 \"i\" 0) (42 (23 "
     "(15 \"i\") 10000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (25 (0 (26 (15 \"x\") 1103) "
     "12345) 65536)) (43 (15 \"h\") (25 (15 \"x\") 10) (0 (16 (15 \"h\") (25 (15 \"x\") 10)) "
     "1)))) (2 (15 \"h\") \"join\" (46 \",\"))",
     "function run() { var h = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]; var x = 1; var i = 0; while (i < "
     "10000) { x = (x * 1103 + 12345) % 65536; h[x % 10] = h[x % 10] + 1; i = i + 1; } return "
     "h.join(','); }",
     "1002,1008,999,1003,1002,998,993,993,1004,998"},
    {"BubbleSort",
     "(41 \"a\" \"i\" \"j\" \"t\" \"x\") (3 \"a\" (7)) (3 \"i\" 0) (3 \"x\" 7) (42 (23 (15 \"i\") "
     "150) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"x\" (25 (0 (26 (15 \"x\") 31) 11) 1000)) (2 "
     "(15 \"a\") \"push\" (46 (15 \"x\"))))) (3 \"i\" 0) (42 (23 (15 \"i\") 150) (3 \"i\" (0 (15 "
     "\"i\") 1)) false (46 (3 \"j\" 0) (42 (23 (15 \"j\") (37 149 (15 \"i\"))) (3 \"j\" (0 (15 "
     "\"j\") 1)) false (46 (22 (18 (16 (15 \"a\") (15 \"j\")) (16 (15 \"a\") (0 (15 \"j\") 1))) "
     "(46 (3 \"t\" (16 (15 \"a\") (15 \"j\"))) (43 (15 \"a\") (15 \"j\") (16 (15 \"a\") (0 (15 "
     "\"j\") 1))) (43 (15 \"a\") (0 (15 \"j\") 1) (15 \"t\")))))))) (0 (0 (26 (16 (15 \"a\") 0) "
     "1000000) (26 (16 (15 \"a\") 75) 1000)) (16 (15 \"a\") 149))",
     "function run() { var a = []; var i = 0; var j; var t; var x = 7; while (i < 150) { x = (x * "
     "31 + 11) % 1000; a.push(x); i = i + 1; } i = 0; while (i < 150) { j = 0; while (j < 149 - "
     "i) { if (a[j] > a[j + 1]) { t = a[j]; a[j] = a[j + 1]; a[j + 1] = t; } j = j + 1; } i = i + "
     "1; } return a[0] * 1000000 + a[75] * 1000 + a[149]; }",
     "12452999"},
    {"CollatzSteps",
     "(41 \"m\" \"n\" \"c\" \"i\") (3 \"m\" 0) (3 \"i\" 1) (42 (23 (15 \"i\") 400) (3 \"i\" (0 "
     "(15 \"i\") 1)) false (46 (3 \"n\" (15 \"i\")) (3 \"c\" 0) (42 (21 (15 \"n\") 1) (44) false "
     "(46 (3 \"n\" (39 (20 (25 (15 \"n\") 2) 0) (10 (15 \"n\") 2) (0 (26 3 (15 \"n\")) 1))) (3 "
     "\"c\" (0 (15 \"c\") 1)))) (22 (18 (15 \"c\") (15 \"m\")) (46 (3 \"m\" (15 \"c\")))))) (15 "
     "\"m\")",
     "function run() { var m = 0; var n; var c; var i = 1; while (i < 400) { n = i; c = 0; while "
     "(n !== 1) { n = n % 2 === 0 ? n / 2 : 3 * n + 1; c = c + 1; } if (c > m) m = c; i = i + 1; "
     "} return m; }",
     "143"},
    {"ClosestPoints",
     "(41 \"p\" \"i\" \"best\" \"j\" \"dx\" \"dy\" \"d\") (3 \"p\" (7)) (3 \"i\" 0) (42 (23 (15 "
     "\"i\") 150) (3 \"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"p\") \"push\" (46 (8 \"x\" (25 "
     "(26 (15 \"i\") 37) 101) \"y\" (25 (26 (15 \"i\") 53) 103)))))) (3 \"best\" 1000000000) (3 "
     "\"i\" 0) (42 (23 (15 \"i\") 150) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"j\" (0 (15 "
     "\"i\") 1)) (42 (23 (15 \"j\") 150) (3 \"j\" (0 (15 \"j\") 1)) false (46 (3 \"dx\" (37 (16 "
     "(16 (15 \"p\") (15 \"i\")) \"x\") (16 (16 (15 \"p\") (15 \"j\")) \"x\"))) (3 \"dy\" (37 (16 "
     "(16 (15 \"p\") (15 \"i\")) \"y\") (16 (16 (15 \"p\") (15 \"j\")) \"y\"))) (3 \"d\" (0 (26 "
     "(15 \"dx\") (15 \"dx\")) (26 (15 \"dy\") (15 \"dy\")))) (22 (23 (15 \"d\") (15 \"best\")) "
     "(46 (3 \"best\" (15 \"d\")))))))) (15 \"best\")",
     "function run() { var p = []; var i = 0; while (i < 150) { p.push({x: (i * 37) % 101, y: (i "
     "* 53) % 103}); i = i + 1; } var best = 1000000000; var j; var dx; var dy; var d; i = 0; "
     "while (i < 150) { j = i + 1; while (j < 150) { dx = p[i].x - p[j].x; dy = p[i].y - p[j].y; "
     "d = dx * dx + dy * dy; if (d < best) best = d; j = j + 1; } i = i + 1; } return best; }",
     "9"},
    {"StackOfNumbers",
     "(41 \"st\" \"i\" \"s\") (3 \"st\" (7)) (3 \"i\" 0) (3 \"s\" 0) (42 (23 (15 \"i\") 5000) (3 "
     "\"i\" (0 (15 \"i\") 1)) false (46 (2 (15 \"st\") \"push\" (46 (15 \"i\"))) (2 (15 \"st\") "
     "\"push\" (46 (26 (15 \"i\") 2))) (3 \"s\" (37 (0 (15 \"s\") (2 (15 \"st\") \"pop\" (46))) "
     "(2 (15 \"st\") \"pop\" (46)))))) (0 (15 \"s\") (16 (15 \"st\") \"length\"))",
     "function run() { var st = []; var i = 0; var s = 0; while (i < 5000) { st.push(i); "
     "st.push(i * 2); s = s + st.pop() - st.pop(); i = i + 1; } return s + st.length; }",
     "12497500"},
    {"RecordUpdates",
     "(41 \"acc\" \"i\" \"v\") (3 \"acc\" (8 \"n\" 0 \"sum\" 0 \"max\" 0)) (3 \"i\" 0) (42 (23 "
     "(15 \"i\") 5000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (3 \"v\" (25 (26 (15 \"i\") 7919) "
     "1000)) (43 (15 \"acc\") \"n\" (0 (16 (15 \"acc\") \"n\") 1)) (43 (15 \"acc\") \"sum\" (0 "
     "(16 (15 \"acc\") \"sum\") (15 \"v\"))) (22 (18 (15 \"v\") (16 (15 \"acc\") \"max\")) (46 "
     "(43 (15 \"acc\") \"max\" (15 \"v\")))))) (0 (0 (16 (15 \"acc\") \"n\") (16 (15 \"acc\") "
     "\"sum\")) (16 (15 \"acc\") \"max\"))",
     "function run() { var acc = {n: 0, sum: 0, max: 0}; var i = 0; var v; while (i < 5000) { v = "
     "(i * 7919) % 1000; acc.n = acc.n + 1; acc.sum = acc.sum + v; if (v > acc.max) acc.max = v; "
     "i = i + 1; } return acc.n + acc.sum + acc.max; }",
     "2503499"},
};

void runHere(benchmark::State& state, const Program& program) {
    APMPRuntime runtime;
    APMPErrorSlot error;
    APMPValueList statements;
    for (const auto& entity : script_test::program(program.entities))
        statements.push_back(
            APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error));
    std::string result;
    for (auto _ : state) {
        runtime.resetInstructionCount();
        APMPValueRef value = runtime.executeValues(statements, error);
        if (error) {
            state.SkipWithError(("script error " + std::to_string(error->code)).c_str());
            return;
        }
        result = APMPUTF8(value->stringValueOrError(error));
    }
    if (program.expected && result != program.expected)
        state.SkipWithError(("unexpected result " + result).c_str());
    state.SetLabel(result);
}

void runDuktape(benchmark::State& state, const Program& program) {
    duk_context* ctx = duk_create_heap_default();
    if (duk_peval_string(ctx, program.javascript) != 0) {
        state.SkipWithError(duk_safe_to_string(ctx, -1));
        duk_destroy_heap(ctx);
        return;
    }
    duk_pop(ctx);
    std::string result;
    for (auto _ : state) {
        duk_get_global_string(ctx, "run");
        if (duk_pcall(ctx, 0) != 0) {
            state.SkipWithError(duk_safe_to_string(ctx, -1));
            break;
        }
        result = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
    }
    duk_destroy_heap(ctx);
    if (program.expected && result != program.expected)
        state.SkipWithError(("unexpected result " + result).c_str());
    state.SetLabel(result);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Program& program : kPrograms) {
        benchmark::RegisterBenchmark((std::string("BM_Script_") + program.name).c_str(),
                                     [&program](benchmark::State& s) { runHere(s, program); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Duktape_") + program.name).c_str(),
                                     [&program](benchmark::State& s) { runDuktape(s, program); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With repetitions, the medians; otherwise the single runs.
    auto timeOf = [&](const std::string& name) {
        auto median = reporter.cpuTimes.find(name + "_median");
        return median != reporter.cpuTimes.end() ? median : reporter.cpuTimes.find(name);
    };
    double logSum = 0;
    int measured = 0;
    double slowest = 0;
    for (const Program& program : kPrograms) {
        auto here = timeOf(std::string("BM_Script_") + program.name);
        auto duk = timeOf(std::string("BM_Duktape_") + program.name);
        if (here == reporter.cpuTimes.end() || duk == reporter.cpuTimes.end() || duk->second <= 0) {
            std::printf("%s: not measured (an error above)\n", program.name);
            continue;
        }
        double ratio = here->second / duk->second;
        logSum += std::log(ratio);
        ++measured;
        slowest = std::max(slowest, ratio);
        std::printf("%s: this runtime / Duktape = %.2fx CPU time (goal: at most 1x)\n",
                    program.name, ratio);
    }
    if (measured > 0)
        std::printf("Geometric mean of %d shapes: %.2fx (goal: at most 0.5x); slowest %.2fx\n",
                    measured, std::exp(logSum / measured), slowest);
    benchmark::Shutdown();
    return 0;
}
