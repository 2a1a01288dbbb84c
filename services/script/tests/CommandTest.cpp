// Control, variable and loop commands; comparison, logical, math and
// bitwise commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "services/script/APMPEvaluation.h"
#include "services/script/tests/ScriptTestSupport.h"

using script_test::Case;
using script_test::expectResults;
using script_test::run;

TEST(ScriptCommandTest, VariablesAndLiterals) {
    const Case cases[] = {
        {"(3 \"nope\" 1)", "error 2"},
        {"(3 1 1)", "error 10"},
        {"(3 \"x\")", "error 9"},
        {"(52 \"c\" 1) (3 \"c\" 2)", "n:2"},
        {"(52 \"c\" 1) (3 \"c\" 2) (15 \"c\")", "n:1"},
        {"(52 \"c\")", "error 9"},
        {"(52 \"a\" 1 2 3) (15 \"a\")", "error 10"},
        {"(52 \"a\" 1 2 3)", "error 10"},
        {"(41 \"x\") (3 \"x\" 5) (41 \"x\") (15 \"x\")", "undefined"},
        {"(52 \"c\" 1) (41 \"c\") (15 \"c\")", "n:1"},
        {"(41 \"a\" 1 \"b\")", "error 10"},
        {"(41 \"x\") (3 \"x\" 1) (53 (41 \"x\") (3 \"x\" 2)) (15 \"x\")", "n:1"},
        {"(15 \"missing\")", "undefined"},
        {"(15 1)", "error 10"},
        {"(15)", "error 9"},
        {"(7 1 \"a\" true)", "[n:1,s:a,b:true]"},
        {"(8 \"a\" 1 \"a\" 2 3 4)", "{3=n:4,a=n:2}"},
        {"(8 \"a\")", "error 9"},
        {"(16 \"abcd\" \"length\")", "n:4"},
        {"(16 \"abcd\" 4)", "undefined"},
        {"(16 \"abcd\" 1)", "s:b"},
        {"(17 5 \"x\")", "undefined"},
        {"(16 (8 \"k\" 2) \"k\")", "n:2"},
        {"(16 (8 \"k\" 2) \"j\")", "undefined"},
        {"(43 \"str\" 0 1)", "n:1"},
        {"(43 (45) \"k\" 1)", "error 6"},
        {"(43 (44) \"k\" 1)", "error 6"},
        {"(41 \"m\") (3 \"m\" (8)) (43 (15 \"m\") \"k\" 3) (15 \"m\")", "{k=n:3}"},
        // Operands run in order: the object is the one read before a later
        // operand assigns its variable.
        {"(41 \"a\" \"b\") (3 \"a\" (7 1 2)) (3 \"b\" (15 \"a\")) (43 (15 \"a\") 0 (3 \"a\" 5)) "
         "(7 (15 \"a\") (15 \"b\"))",
         "[n:5,[n:5,n:2]]"},
        {"(41 \"a\") (3 \"a\" (7 1 2)) (16 (15 \"a\") (13 (3 \"a\" (7 9)) 1))", "n:2"},
        {"(41 \"a\" \"i\") (3 \"a\" (7 1 2)) (3 \"i\" 1) (43 (15 \"a\") (15 \"i\") (3 \"i\" 0)) "
         "(7 (15 \"a\") (15 \"i\"))",
         "[[n:1,n:0],n:0]"},
        // ... also when the assignment sits deeper, under a computation or
        // in a function the operand calls.
        {"(41 \"x\") (3 \"x\" 1) (0 (15 \"x\") (26 (3 \"x\" 10) 2))", "n:21"},
        {"(50 \"f\" (7) (3 \"x\" 10) (36 2)) (41 \"x\") (3 \"x\" 1) (0 (15 \"x\") (26 (f) 2))",
         "n:5"},
        // A number written over a number changes only the entry written.
        {"(41 \"o\" \"p\") (3 \"o\" (8 \"x\" 2000)) (3 \"p\" (8 \"x\" (16 (15 \"o\") \"x\"))) "
         "(43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") 1)) (7 (16 (15 \"o\") \"x\") (16 (15 "
         "\"p\") \"x\"))",
         "[n:2001,n:2000]"},
        {"(41 \"a\" \"b\") (3 \"a\" (7 2000 1)) (3 \"b\" (7 (16 (15 \"a\") 0))) "
         "(43 (15 \"a\") 0 (0 (16 (15 \"a\") 0) 1)) (7 (15 \"a\") (15 \"b\"))",
         "[[n:2001,n:1],[n:2000]]"},
        {"(41 \"o\" \"v\") (3 \"o\" (8 \"x\" 3000)) (3 \"v\" (16 (15 \"o\") \"x\")) "
         "(43 (15 \"o\") \"x\" (26 (15 \"v\") 2)) (7 (16 (15 \"o\") \"x\") (15 \"v\"))",
         "[n:6000,n:3000]"},
        {"(41 \"o\") (3 \"o\" (8 \"x\" 5)) (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") 1)) "
         "(7 (16 (15 \"o\") \"x\") 5 (0 5 0))",
         "[n:6,n:5,n:5]"},
        {"(41 \"o\") (3 \"o\" (8 \"x\" 3000)) (43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") 1)) "
         "(43 (15 \"o\") \"x\" (0 (16 (15 \"o\") \"x\") 1)) (16 (15 \"o\") \"x\")",
         "n:3002"},
        {"(43 (45) \"x\" (0 1 1))", "error 6"},
        {"(43 (8) \"x\" (0 1 1))", "n:2"},
        // Elements and entries as operands of arithmetic: holes, text, numbers.
        {"(41 \"a\") (3 \"a\" (7)) (43 (15 \"a\") 2 1) (0 1 (16 (15 \"a\") 0))", "n:NaN"},
        {"(0 1 (16 (7 \"x\") 0))", "s:1x"},
        {"(0 1 (16 (7 5) 0.5))", "n:NaN"},
        {"(0 1 (16 (7 5) \"0\"))", "n:6"},
        {"(0 1 (16 (8 \"x\" 2) \"x\"))", "n:3"},
        {"(0 1 (16 (8 \"x\" 2) \"y\"))", "n:NaN"},
        {"(0 1 (16 (45) \"y\"))", "n:NaN"},
        {"(0 1 (16 \"abc\" \"length\"))", "n:4"},
        {"(0 1 (16 \"abc\" 1))", "s:1b"},
        {"(0 1 (16 \"abc\" \"1\"))", "s:1b"},
        {"(0 1 (16 \"abc\" \"size\"))", "n:NaN"},
        {"(40 (45))", "s:object"},
        {"(40 (7))", "s:object"},
        {"(40 (51 \"\" (7)))", "s:function"},
        {"(40 1)", "s:number"},
        {"(40 \"\")", "s:string"},
        {"(40 false)", "s:boolean"},
        {"(40 (44))", "s:undefined"},
        {"(44 1 2)", "undefined"},
        {"(45 1)", "null"},
    };
    expectResults(cases);
}

TEST(ScriptCommandTest, ControlCommands) {
    const Case cases[] = {
        {"(4 1)", "error 9"},
        {"(6 1)", "error 9"},
        {"(5 (46 1 2))", "n:2"},
        {"(9 (46 (41 \"x\") (3 \"x\" 3))) (15 \"x\")", "n:3"},
        {"(5 1)", "error 10"},
        {"(13 1 2 3)", "n:3"},
        {"(13)", "error 9"},
        {"(13 1 (4) 2)", "error 10"},
        {"(22 true (46 (41 \"x\") (3 \"x\" 1))) (15 \"x\")", "n:1"},
        {"(22 false (46 1))", "undefined"},
        {"(22 false 1 2)", "n:2"},
        // A computed number is branched on by its truth: not a number is false.
        {"(22 (10 0 0) 1 2)", "n:2"},
        {"(39 (10 0 0) 1 2)", "n:2"},
        {"(22 (37 0 1) 1 2)", "n:1"},
        // Undefined is still stored where a branch ends.
        {"(41 \"x\") (3 \"x\" 1) (22 true (46 (3 \"x\" (44)))) (15 \"x\")", "undefined"},
        {"(41 \"i\") (3 \"i\" 3) (42 (37 (15 \"i\") 0) (3 \"i\" (10 0 0)) false (46)) "
         "(15 \"i\")",
         "n:NaN"},
        {"(22)", "error 9"},
        {"(22 1 2 3 4)", "error 9"},
        // A condition alone is evaluated, and nothing else is read.
        {"(41 \"x\") (22 (3 \"x\" 5)) (7 (22 true) (15 \"x\"))", "[undefined,n:5]"},
        {"(39 0 1 2)", "n:2"},
        {"(39 1 (46 1) 2)", "[n:1]"},
        {"(39 1 2)", "error 9"},
        {"(36)", "control:return(undefined)"},
        {"(36 1 2)", "error 9"},
        {"(50 \"f\" (7) (22 true (46 (36 5))) 6) (f)", "n:5"},
        {"(50 \"f\" (7 \"x\") (36 (26 (15 \"x\") 2))) (f 21)", "n:42"},
        // The function is found before its arguments run, even when one of
        // them assigns its name; an argument's error ends the call.
        {"(50 \"f\" (7 \"x\") (36 (15 \"x\"))) (f (3 \"f\" 5))", "n:5"},
        {"(50 \"f\" (7 \"x\" \"y\") (36 1)) (f (3 \"nope\" 1) 2)", "error 2"},
        // A function that drops the last reference to itself runs to its end.
        {"(50 \"f\" (7 \"x\") (3 \"f\" 0) (36 (0 (15 \"x\") 1))) (7 (f 4) (15 \"f\"))",
         "[n:5,n:0]"},
        // The same once the declaration's own result is gone, so that only
        // the name holds the function.
        {"(50 \"f\" (7 \"x\") (3 \"f\" 0) (36 (7 (15 \"x\") 1))) 0 (7 (f 4) (15 \"f\"))",
         "[[n:4,n:1],n:0]"},
        {"(50 \"f\" (7 \"x\" \"y\") (36 (7 (15 \"x\") (15 \"y\")))) (f (f 1 2) 3)",
         "[[n:1,n:2],n:3]"},
        // Every level of a recursion has its parameters to itself, before and
        // after the levels below it run, and a later call starts afresh.
        {"(50 \"f\" (7 \"n\" \"m\") (22 (18 (15 \"n\") 0) (46 (f (37 (15 \"n\") 1) (15 \"n\")))) "
         "(36 (7 (15 \"n\") (15 \"m\")))) (7 (f 3 7) (f 1))",
         "[[n:3,n:7],[n:1,undefined]]"},
        // A call that made a parameter constant leaves the next call a
        // fresh one.
        {"(50 \"f\" (7 \"n\") (22 (12 (15 \"n\") 0) (46 (52 \"n\" 5))) "
         "(3 \"n\" (0 (15 \"n\") 1)) (36 (15 \"n\"))) (7 (f 0) (f 1) (f 0) (f 2))",
         "[n:5,n:2,n:5,n:3]"},
        // A closure keeps the scope of the level that made it, however many
        // calls come after.
        {"(41 \"g\") (50 \"f\" (7 \"n\") (22 (12 (15 \"n\") 1) (46 (3 \"g\" (51 \"\" (7) "
         "(36 (15 \"n\")))))) (22 (18 (15 \"n\") 0) (46 (f (37 (15 \"n\") 1)))) (36 (15 \"n\"))) "
         "(f 3) (f 0) (f 0) (7 (g) (f 2))",
         "[n:1,n:2]"},
        {"(51 \"g\" (7))", "f:g"},
        {"(51 \"g\" 1)", "error 10"},
        {"(51 \"g\")", "error 9"},
        {"(51 (0 1 2) (7))", "error 5"},
        {"(51 \"\" (7 (7)))", "f:"},
        {"(50 \"h\" (7)) (15 \"h\")", "f:h"},
        {"(53 (41 \"y\") (3 \"y\" 1)) (15 \"y\")", "undefined"},
        // Whatever way a block's statements declare a name, it stays in the
        // block: directly, nested in a branch, loop, switch or call argument,
        // through a function declaration or assigning loop, or in statements
        // that only arrive as a value.
        {"(53 (22 true (46 (41 \"y\") (3 \"y\" 1)))) (40 (15 \"y\"))", "s:undefined"},
        {"(41 \"c\") (3 \"c\" (46 (41 \"y\") (3 \"y\" 1))) (53 (22 true (15 \"c\"))) "
         "(40 (15 \"y\"))",
         "s:undefined"},
        {"(41 \"c\") (3 \"c\" (46 (52 \"y\" 1))) (53 (5 (15 \"c\"))) (40 (15 \"y\"))",
         "s:undefined"},
        {"(41 \"c\") (3 \"c\" (46 (52 \"y\" 1))) (53 (42 false 1 true (15 \"c\"))) "
         "(40 (15 \"y\"))",
         "s:undefined"},
        {"(41 \"c\") (3 \"c\" (46 (52 \"y\" 1))) (53 (38 1 (46 1) (15 \"c\"))) "
         "(40 (15 \"y\"))",
         "s:undefined"},
        {"(41 \"c\") (3 \"c\" (46 (52 \"y\" 1))) (53 (2 \"ab\" \"charAt\" (15 \"c\"))) "
         "(40 (15 \"y\"))",
         "s:undefined"},
        {"(53 (2 \"ab\" \"charAt\" (46 (13 (52 \"y\" 1) 0)))) (40 (15 \"y\"))", "s:undefined"},
        {"(53 (50 \"g\" (7))) (40 (15 \"g\"))", "s:undefined"},
        {"(53 (47 \"k\" (7 1) (46))) (40 (15 \"k\"))", "s:undefined"},
        {"(53 (64 \"k\" (7 1) (46))) (40 (15 \"k\"))", "s:undefined"},
        {"(53 (52 \"k\" 1)) (40 (15 \"k\"))", "s:undefined"},
        {"(53 (53 1) (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 (0 1 "
         "(0 1 (0 1 (0 1 (0 1 1)))))))))))))))))) (52 \"y\" 1)) (40 (15 \"y\"))",
         "s:undefined"},
        // A block that declares nothing reads and writes the names around it.
        {"(41 \"x\" \"f\") (3 \"x\" 1) (53 (3 \"x\" (0 (15 \"x\") 1)) "
         "(3 \"f\" (51 \"\" (7) (36 (15 \"x\"))))) (3 \"x\" 5) (f)",
         "n:5"},
        {"(53 1 (36 2) 3)", "control:return(n:2)"},
        // The same for blocks whose value nobody needs: loop bodies and cases.
        {"(41 \"k\") (3 \"k\" 0) (42 (23 (15 \"k\") 2) (3 \"k\" (0 (15 \"k\") 1)) false "
         "(46 (53 (41 \"y\") (3 \"y\" 1)))) (40 (15 \"y\"))",
         "s:undefined"},
        {"(38 1 (46 1) (46 (53 (41 \"y\") (3 \"y\" 1) (4)))) (40 (15 \"y\"))", "s:undefined"},
        {"(41 \"y\") (3 \"y\" 0) (42 (23 (15 \"y\") 3) 1 false "
         "(46 (53 (3 \"y\" (0 (15 \"y\") 1))))) (15 \"y\")",
         "n:3"},
        {"(50 \"f\" (7) (42 true 1 false (46 (53 1 (36 4) 5)))) (f)", "n:4"},
        {"(38 1 (46 1) (46 (53 (36 6)))) ", "control:return(n:6)"},
        // Method calls.
        {"(2 \"abc\" \"toUpperCase\" (46))", "s:ABC"},
        {"(2 \"abc\" 1 (46))", "error 10"},
        {"(2 \"abc\" \"trim\" 1)", "error 10"},
        {"(2 \"abc\" \"trim\")", "error 9"},
    };
    expectResults(cases);
}

// switch (x) { case 1: r += "a"; case 2: r += "b"; r += "b2"; break;
// case 3: r += "c"; default: r += "d" }
static std::string switchProgram(const char* discriminant) {
    return std::string("(41 \"r\") (3 \"r\" \"\") (38 ") + discriminant +
           " (46 1 2 3) (46 (3 \"r\" (0 (15 \"r\") \"a\")) "
           "(5 (46 (3 \"r\" (0 (15 \"r\") \"b\")) (3 \"r\" (0 (15 \"r\") \"b2\")) (4))) "
           "(3 \"r\" (0 (15 \"r\") \"c\")) (3 \"r\" (0 (15 \"r\") \"d\")))) (15 \"r\")";
}

// switch (x) { case 1: { r += "a" } case 2: { r += "b"; break; r += "z" }
// case 3: { { r += "c"; break } r += "z" } case 4: { let t; break }
// default: { r += "d" } }
static std::string blockSwitchProgram(const char* discriminant) {
    return std::string("(41 \"r\") (3 \"r\" \"\") (38 ") + discriminant +
           " (46 1 2 3 4) (46 (53 (3 \"r\" (0 (15 \"r\") \"a\"))) "
           "(53 (3 \"r\" (0 (15 \"r\") \"b\")) (4) (3 \"r\" (0 (15 \"r\") \"z\"))) "
           "(53 (53 (3 \"r\" (0 (15 \"r\") \"c\")) (4)) (3 \"r\" (0 (15 \"r\") \"z\"))) "
           "(53 (41 \"t\") (3 \"r\" (0 (15 \"r\") \"d\")) (4)) "
           "(53 (3 \"r\" (0 (15 \"r\") \"d\"))))) (15 \"r\")";
}

TEST(ScriptCommandTest, Switch) {
    EXPECT_EQ(run(switchProgram("1")), "s:abb2");
    EXPECT_EQ(run(switchProgram("2")), "s:bb2");
    EXPECT_EQ(run(switchProgram("3")), "s:cd");
    EXPECT_EQ(run(switchProgram("9")), "s:d");
    EXPECT_EQ(run(switchProgram("\"1\"")), "s:d");
    // Computed discriminants: numbers match numbers only, by value (0 is -0,
    // NaN is nothing); other kinds match as they are.
    EXPECT_EQ(run(switchProgram("(37 3 1)")), "s:bb2");
    EXPECT_EQ(run(switchProgram("(0 \"1\" \"\")")), "s:d");
    EXPECT_EQ(run(switchProgram("(10 0 0)")), "s:d");
    EXPECT_EQ(run("(38 (27 0) (46 0) (46 (36 1)))"), "control:return(n:1)");
    EXPECT_EQ(run("(38 (0 1 1) (46 \"2\" true (0 1 1)) (46 (36 1) (36 2) (36 3)))"),
              "control:return(n:3)");
    EXPECT_EQ(run("(38 (0 \"a\" \"b\") (46 \"ab\") (46 (36 1)))"), "control:return(n:1)");
    // Case bodies that are blocks: fall-through, a break in the middle of
    // one, in a block nested in it and in one that declares a name.
    EXPECT_EQ(run(blockSwitchProgram("1")), "s:ab");
    EXPECT_EQ(run(blockSwitchProgram("2")), "s:b");
    EXPECT_EQ(run(blockSwitchProgram("3")), "s:c");
    EXPECT_EQ(run(blockSwitchProgram("4")), "s:d");
    EXPECT_EQ(run(blockSwitchProgram("9")), "s:d");
    const Case cases[] = {
        {"(38 1 (46 1) (46 (36 7)))", "control:return(n:7)"},
        {"(38 1 (46 2) (46 1 (6)))", "control:continue(undefined)"},
        {"(38 1 1 (46))", "error 9"},
        {"(38 1 (46))", "error 9"},
        // A matched case without a body of its own.
        {"(38 2 (46 1 2 3) (46 10))", "error 9"},
        {"(38 1 (46 1 2 3) (46 10))", "error 9"},
        {"(38 5 (46 1 2 3) (46 10))", "undefined"},
        {"(38 1 (46 1) (46 (53 (6))))", "control:continue(undefined)"},
        {"(38 1 (46 1) (46 (53 1 (53 (36 2)) 3)))", "control:return(n:2)"},
        // Computed cases run in order until one matches; later ones never.
        {"(41 \"r\") (3 \"r\" \"\") (38 \"ab\" (46 (3 \"r\" (0 (15 \"r\") \"a\")) "
         "(3 \"r\" (0 (15 \"r\") \"b\")) (3 \"r\" (0 (15 \"r\") \"c\"))) "
         "(46 1 (36 (15 \"r\")) 3 4))",
         "control:return(s:ab)"},
        {"(41 \"r\") (3 \"r\" \"\") (38 \"x\" (46 (3 \"r\" (0 (15 \"r\") \"a\")) "
         "(3 \"r\" (0 (15 \"r\") \"b\"))) (46 1 2 (36 (15 \"r\"))))",
         "control:return(s:ab)"},
    };
    expectResults(cases);
}

TEST(ScriptCommandTest, Loops) {
    const Case cases[] = {
        // for-in over keys, assigning, constant and variable bindings.
        {"(41 \"k\" \"r\") (3 \"r\" \"\") (47 \"k\" (7 10 20) (46 (3 \"r\" (0 (15 \"r\") (15 "
         "\"k\"))))) (15 \"r\")",
         "s:01"},
        {"(41 \"a\") (3 \"a\" (7 10 20)) (43 (15 \"a\") 3 1) (41 \"r\") (3 \"r\" \"\") "
         "(47 \"k\" (15 \"a\") (46 (3 \"r\" (0 (15 \"r\") (15 \"k\"))))) (15 \"r\")",
         "s:013"},
        {"(41 \"r\") (3 \"r\" \"\") (54 \"k\" \"abc\" (46 (3 \"r\" (0 (15 \"r\") (15 \"k\"))))) "
         "(15 \"r\")",
         "s:012"},
        {"(41 \"r\") (3 \"r\" 0) (54 \"k\" (8 \"x\" 1) (46 (3 \"k\" 5) (3 \"r\" (15 \"k\")))) "
         "(15 \"r\")",
         "s:x"},
        {"(41 \"r\") (3 \"r\" 0) (55 \"k\" (8 \"x\" 1) (46 (3 \"k\" 5) (3 \"r\" (15 \"k\")))) "
         "(15 \"r\")",
         "n:5"},
        {"(47 \"k\" 5 (46 (4)))", "undefined"},
        {"(47 \"k\" 5 1)", "error 10"},
        {"(47 \"k\" (7 1 2))", "error 9"},
        // The loop variable lands in the current scope when undeclared.
        {"(47 \"kk\" (7 7 8) (46)) (15 \"kk\")", "s:1"},
        {"(64 \"v\" (7 7 8) (46)) (15 \"v\")", "n:8"},
        // for-of over items.
        {"(41 \"a\") (3 \"a\" (7 10 20)) (43 (15 \"a\") 3 1) (41 \"r\") (3 \"r\" (7)) "
         "(64 \"v\" (15 \"a\") (46 (2 (15 \"r\") \"push\" (46 (15 \"v\"))))) (15 \"r\")",
         "[n:10,n:20,undefined,n:1]"},
        {"(41 \"r\") (3 \"r\" \"\") (65 \"c\" \"xyz\" (46 (3 \"r\" (0 (15 \"c\") (15 \"r\"))))) "
         "(15 \"r\")",
         "s:zyx"},
        {"(64 \"v\" 5 (46))", "error 16"},
        {"(66 \"v\" (8) (46))", "error 16"},
        {"(65 \"v\" (7 1 2 3) (46 (22 (20 (15 \"v\") 2) (46 (36 (15 \"v\"))))))",
         "control:return(n:2)"},
        {"(41 \"r\") (3 \"r\" 0) (66 \"v\" (7 1 2 3 4) (46 (22 (20 (15 \"v\") 2) (46 (6))) "
         "(22 (20 (15 \"v\") 4) (46 (4))) (3 \"r\" (0 (15 \"r\") (15 \"v\"))))) (15 \"r\")",
         "n:4"},
        // The item list is taken once.
        {"(41 \"a\") (3 \"a\" (7 1 2)) (64 \"v\" (15 \"a\") (46 (2 (15 \"a\") \"push\" (46 0)))) "
         "(16 (15 \"a\") \"length\")",
         "n:4"},
        // Three-part loop: for (i = 0; i < 3; i++) fs.push(() => i)
        {"(41 \"i\" \"fs\" \"r\") (3 \"i\" 0) (3 \"fs\" (7)) (3 \"r\" \"\") "
         "(63 (7 \"i\") (23 (15 \"i\") 3) (3 \"i\" (0 (15 \"i\") 1)) "
         "(46 (2 (15 \"fs\") \"push\" (46 (51 \"g\" (7) (36 (15 \"i\"))))))) "
         "(64 \"f\" (15 \"fs\") (46 (50 \"call\" (7 \"h\") (36 (h))) "
         "(3 \"r\" (0 (15 \"r\") (call (15 \"f\")))))) (7 (15 \"r\") (15 \"i\"))",
         "[s:012,n:0]"},
        // A name the body declares lives in that iteration only.
        {"(41 \"i\" \"r\") (3 \"i\" 0) (3 \"r\" \"\") "
         "(63 (7 \"i\") (23 (15 \"i\") 2) (3 \"i\" (0 (15 \"i\") 1)) "
         "(46 (3 \"r\" (0 (15 \"r\") (40 (15 \"x\")))) (41 \"x\") (3 \"x\" 1))) (15 \"r\")",
         "s:undefinedundefined"},
        {"(63 (7) false 1 1)", "error 10"},
        {"(63 1 false 1 (46))", "error 10"},
        {"(63 (7) true 1 (46 (4)))", "undefined"},
        // while and do-while.
        {"(41 \"n\") (3 \"n\" 0) (42 (23 (15 \"n\") 5) (3 \"n\" (0 (15 \"n\") 1)) false (46)) "
         "(15 \"n\")",
         "n:5"},
        {"(41 \"n\" \"u\") (3 \"n\" 0) (3 \"u\" 0) (42 false (3 \"u\" 1) true (46 (3 \"n\" 1))) "
         "(7 (15 \"n\") (15 \"u\"))",
         "[n:1,n:0]"},
        {"(42 true 1 false (46 (36 3)))", "control:return(n:3)"},
        {"(42 true 1 false 1)", "error 10"},
        {"(42 true 1 false)", "error 9"},
    };
    expectResults(cases);
}

TEST(ScriptCommandTest, ComparisonAndLogic) {
    const Case cases[] = {
        {"(12 (44) (45))", "b:true"},
        {"(12 0 \"\")", "b:true"},
        {"(12 (7) (7))", "b:false"},
        {"(12 (7 1 2) \"1,2\")", "b:true"},
        {"(12 \"1\" 1)", "b:true"},
        {"(12 true 1)", "b:true"},
        {"(12 (45) 0)", "b:false"},
        {"(12 (10 0 0) (10 0 0))", "b:false"},
        {"(29 1 2)", "b:true"},
        // A number, held unboxed, against each kind, either side.
        {"(12 1 \"1\")", "b:true"},
        {"(12 1 \" 01 \")", "b:true"},
        {"(12 \"x\" 1)", "b:false"},
        {"(12 0 (44))", "b:false"},
        {"(29 (44) 0)", "b:true"},
        {"(12 0 (45))", "b:false"},
        {"(12 1 true)", "b:true"},
        {"(12 false 0)", "b:true"},
        {"(12 2 true)", "b:false"},
        {"(12 (10 0 0) \"x\")", "b:false"},
        {"(12 1 (7 1))", "b:true"},
        {"(12 (7 1) 1)", "b:true"},
        {"(12 1 (8))", "b:false"},
        {"(23 1 \"2\")", "b:true"},
        {"(23 \"2\" 1)", "b:false"},
        {"(18 \"10\" 9)", "b:true"},
        {"(23 1 (44))", "b:false"},
        {"(24 (45) 0)", "b:true"},
        {"(23 true 2)", "b:true"},
        {"(20 1 true)", "b:false"},
        {"(20 (10 0 0) (10 0 0))", "b:false"},
        {"(20 \"a\" \"a\")", "b:true"},
        {"(20 (44) (44))", "b:true"},
        {"(20 (8) (8))", "b:false"},
        {"(21 1 \"1\")", "b:true"},
        {"(23 (10 0 0) 1)", "b:false"},
        {"(19 (10 0 0) 1)", "b:false"},
        {"(18 1 (10 0 0))", "b:false"},
        {"(24 1 1)", "b:true"},
        {"(23 \"10\" \"9\")", "b:true"},
        {"(23 10 9)", "b:false"},
        {"(18 2 1)", "b:true"},
        {"(19 2 2)", "b:true"},
        {"(23 1)", "error 9"},
        {"(23 1 (4 1))", "error 9"},
        {"(23 (4) 1)", "error 4"},
        {"(1 0 (3 \"nope\" 1))", "n:0"},
        {"(1 1 \"x\")", "s:x"},
        {"(30 \"\" 7)", "n:7"},
        {"(30 \"a\" (3 \"nope\" 1))", "s:a"},
        {"(28 1 2)", "error 9"},
        {"(28 (45))", "b:true"},
        {"(1 1)", "error 9"},
    };
    expectResults(cases);
}

TEST(ScriptCommandTest, MathAndBitwise) {
    const Case cases[] = {
        {"(0 1 \"2\")", "s:12"},
        {"(0 1 true)", "n:2"},
        {"(0 0.1 0.2)", "n:0.30000000000000004"},
        // A literal below the normal range of doubles.
        {"(0 5e-324 5e-324)", "n:1e-323"},
        {"(0 (7 1) (7 2))", "s:12"},
        {"(0 1)", "error 9"},
        {"(0 (3 \"nope\" 1) 1)", "error 2"},
        {"(37 5 \"2\")", "n:3"},
        {"(26 3 4)", "n:12"},
        {"(10 1 0)", "n:Infinity"},
        {"(10 -1 0)", "n:-Infinity"},
        {"(10 0 0)", "n:NaN"},
        {"(25 5 -3)", "n:2"},
        {"(25 -5 3)", "n:-2"},
        {"(25 5 0)", "n:NaN"},
        // A zero remainder keeps the dividend's sign; fractions and large
        // numbers too.
        {"(10 1 (25 -4 2))", "n:-Infinity"},
        {"(10 1 (25 -0 5))", "n:-Infinity"},
        {"(10 1 (25 4 -2))", "n:Infinity"},
        {"(25 5.5 2)", "n:1.5"},
        {"(25 7 2.5)", "n:2"},
        {"(25 (10 1 0) 2)", "n:NaN"},
        {"(25 3 (10 1 0))", "n:3"},
        // Either side of the 32-bit border, and the one quotient that
        // overflows 32 bits.
        {"(25 2147483647 -2147483647)", "n:0"},
        {"(10 1 (25 -2147483648 -1))", "n:-Infinity"},
        {"(25 2147483648 7)", "n:2"},
        {"(25 -2147483647 2147483648)", "n:-2147483647"},
        {"(25 9007199254740991 10)", "n:1"},
        {"(25 -9007199254740993 10)", "n:-2"},
        {"(25 1e300 7)", "n:1"},
        {"(25 7 nan)", "n:NaN"},
        {"(27 \"3\")", "n:-3"},
        {"(32 \"a\" 2)", "s:a"},
        {"(33 1)", "error 9"},
        {"(34 (7))", "[]"},
        {"(35 1 2)", "error 9"},
        {"(57 1 33)", "n:2"},
        {"(61 -1 0)", "n:4294967295"},
        {"(56 4294967295 1)", "n:1"},
        {"(60 -4294967297 0)", "n:-1"},
        {"(60 -8 1)", "n:-4"},
        {"(61 -8 28)", "n:15"},
        {"(59 5 2)", "n:7"},
        {"(62 6 3)", "n:5"},
        {"(58 0)", "n:-1"},
        {"(58 1 2)", "error 9"},
        {"(57 1 31)", "n:-2147483648"},
        {"(56 (8) 1)", "n:0"},
    };
    expectResults(cases);
}

// Every shape a server may send ends with the value, error, state and
// count pinned for it, and stops where counting one by one stops at every
// budget up to the one it needs; its command's evaluator, asked for it
// directly, runs it the same way, counting one more for the statement.
TEST(ScriptCommandTest, EveryShapeEndsAsPinned) {
    const char* setup =
        "(41 \"s\" \"i\" \"j\" \"t\" \"b\" \"names\" \"nm\" \"cases\" \"bodies\" \"f\") "
        "(3 \"s\" 0) (3 \"i\" 0) (3 \"j\" 0) (3 \"t\" true) (3 \"nm\" \"k\") "
        "(3 \"b\" (46 (3 \"s\" (0 (15 \"s\") (0 (15 \"i\") 1))) (22 (18 (15 \"s\") 20) (46 (4))) "
        "(22 (20 (15 \"i\") 1) (46 (6))) (3 \"s\" (0 (15 \"s\") 100)))) "
        "(3 \"names\" (7 \"j\")) (3 \"cases\" (46 1 (0 1 1) 3)) "
        "(3 \"bodies\" (46 (3 \"s\" 10) (3 \"s\" (0 (15 \"s\") 20)) (4) (3 \"s\" 99)))";
    const std::pair<const char*, const char*> shapes[] = {
        // Loops whose run-first flag or body is not a literal.
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) (15 \"t\") (15 \"b\"))",
         "undefined after 50 f=undefined i=n:0 j=n:0 s=n:102 t=b:true"},
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) 0 (15 \"b\"))",
         "undefined after 59 f=undefined i=n:1 j=n:0 s=n:103 t=b:true"},
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) \"x\" (46 (3 \"s\" (15 \"i\"))))",
         "undefined after 67 f=undefined i=n:4 j=n:0 s=n:3 t=b:true"},
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) (15 \"missing\") (46 (3 \"s\" 1)))",
         "undefined after 60 f=undefined i=n:4 j=n:0 s=n:1 t=b:true"},
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false 5)",
         "error 10 after 3 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(42 (23 (15 \"i\") 4) (3 \"i\" (0 (15 \"i\") 1)) false (7))",
         "undefined after 47 f=undefined i=n:4 j=n:0 s=n:0 t=b:true"},
        {"(42 true 1 (15 \"t\") (46 (36 7)))",
         "control:return(n:7) after 6 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(63 (15 \"names\") (23 (15 \"j\") 5) (3 \"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" (0 (15 "
         "\"s\") (15 \"j\")))))",
         "undefined after 93 f=undefined i=n:0 j=n:0 s=n:10 t=b:true"},
        {"(63 (7 \"j\") (23 (15 \"j\") 30) (3 \"j\" (0 (15 \"j\") 1)) (15 \"b\"))",
         "undefined after 60 f=undefined i=n:0 j=n:0 s=n:102 t=b:true"},
        {"(63 (7 1 \"j\") (23 (15 \"j\") 3) (3 \"j\" (0 (15 \"j\") 1)) (46 (3 \"s\" (15 \"1\"))))",
         "undefined after 51 f=undefined i=n:0 j=n:0 s=undefined t=b:true"},
        {"(63 5 true 1 (46))", "error 10 after 2 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(63 (7 \"j\") true 1 5)", "error 10 after 4 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(63 (7 (7)) true 1 7)", "error 10 after 4 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        // Loops over entries whose name or body is not a literal.
        {"(47 (15 \"nm\") (7 1 2 3) (46 (3 \"s\" (0 (15 \"s\") (15 \"k\")))))",
         "undefined after 29 f=undefined i=n:0 j=n:0 k=s:2 s=s:0012 "
         "t=b:true"},
        {"(64 \"i\" (7 1 2 3 4 5) (15 \"b\"))",
         "undefined after 72 f=undefined i=n:3 j=n:0 s=n:109 t=b:true"},
        {"(55 (15 \"nm\") (7 4 5) (15 \"b\"))",
         "undefined after 49 f=undefined i=n:0 j=n:0 s=n:102 t=b:true"},
        {"(66 7 (7 4 5) (46 (3 \"s\" (15 \"7\"))))",
         "undefined after 14 f=undefined i=n:0 j=n:0 s=n:5 t=b:true"},
        {"(54 \"k\" (7 1) 7)", "error 10 after 5 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(54 \"k\" 5 7)", "error 10 after 4 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(47 (7) (7 1) (46))", "undefined after 5 =s:0 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        // Switches whose lists are not literals, or do not fit each other.
        {"(38 2 (15 \"cases\") (15 \"bodies\"))",
         "undefined after 17 f=undefined i=n:0 j=n:0 s=n:20 t=b:true"},
        {"(38 3 (15 \"cases\") (15 \"bodies\"))",
         "undefined after 12 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 9 (46 1) (15 \"bodies\"))",
         "undefined after 6 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 3 (46 1 2 3) (46 10 20))", "error 9 after 7 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 1 (46 1) (46 10 20 30))", "undefined after 6 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 1 5 (46 1))", "error 9 after 4 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 1 (46 1) 5)", "error 9 after 4 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        // Arrays run as statements, an if without branches, definitions.
        {"(5 (15 \"b\"))", "n:101 after 28 f=undefined i=n:0 j=n:0 s=n:101 t=b:true"},
        {"(9 (46 1 (3 \"s\" 2)))", "n:2 after 6 f=undefined i=n:0 j=n:0 s=n:2 t=b:true"},
        {"(5 1)", "error 10 after 2 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(22 (3 \"s\" 5))", "undefined after 4 f=undefined i=n:0 j=n:0 s=n:5 t=b:true"},
        {"(22 (3 \"s\" (7)))", "undefined after 4 f=undefined i=n:0 j=n:0 s=[] t=b:true"},
        {"(50 \"h\" (7 \"x\") (36 (15 \"x\")))",
         "f:h after 3 f=undefined h=f:h i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(51 (0 \"q\" 1) (7 \"x\" 2))", "error 5 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(51 \"q\" 5)", "error 10 after 2 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(51 \"q\" (7 (8)))", "f:q after 3 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(46 1 (3 \"s\" 2))", "[n:1,other] after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        // Numbers of arguments their commands refuse.
        {"(4 1)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(6 1)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(13)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(22)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(22 1 2 3 4)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(36 1 2)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(39 1 2)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(1 1)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(30 1 2 3)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(28)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(23 1)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(20 1 2 3)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(2 1 2)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(42 1 2 3)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(63 1)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(47 1 2)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(38 1 2)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(5)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(50 \"f\")", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(51)", "error 9 after 1 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(0 (3 \"s\" 1))", "error 9 after 4 f=undefined i=n:0 j=n:0 s=n:1 t=b:true"},
        {"(16 1)", "error 9 after 2 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
        {"(15 \"s\" (3 \"s\" 3))", "error 9 after 5 f=undefined i=n:0 j=n:0 s=n:3 t=b:true"},
        {"(3 (0 \"s\" \"\") 4)", "n:4 after 5 f=undefined i=n:0 j=n:0 s=n:4 t=b:true"},
        {"(44 (3 \"s\" 8))", "undefined after 4 f=undefined i=n:0 j=n:0 s=n:8 t=b:true"},
        {"(40 1 2)", "error 9 after 3 f=undefined i=n:0 j=n:0 s=n:0 t=b:true"},
    };
    using Entities = std::vector<std::shared_ptr<APMPBRuntimeEntity>>;
    // The last statement's value, error and count, and the variables after
    // it by name, run on `budget` evaluations left, as a statement or by
    // its command's evaluator.
    auto outcome = [&](const Entities& statements, std::int64_t budget, bool byCommand) {
        script_test::Runtime runtime;
        APMPErrorSlot error;
        runtime.executeStatements(script_test::program(setup), error);
        EXPECT_FALSE(error);
        Entities before(statements.begin(), statements.end() - 1);
        runtime.executeStatements(before, error);
        APMPRunContext& context = runtime.initScope()->context();
        context.resetBudget();
        std::int64_t used = APMPRunContext::kInstructionLimit - budget;
        context.addWork(used);
        APMPValueRef statement =
            APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*statements.back(), error);
        APMPValueRef result;
        if (byCommand) {
            apmp_detail::CurrentContext current(context);
            const auto& value = static_cast<const APMPStatementValue&>(*statement);
            const auto* slot = static_cast<const APMPCommandSlot*>(value.command);
            if (context.countEvaluation(error))
                result = slot->evaluator->evaluateCommand(value.functionName, value.arguments,
                                                          runtime.globalScope(), error);
        } else {
            result = runtime.executeValues({statement}, error);
        }
        std::string shown =
            error ? "error " + std::to_string(error->code) : script_test::show(result);
        error.reset();
        shown += " after " + std::to_string(runtime.getInstructionCount(error));
        std::vector<APMPString> names = runtime.globalScope()->contents.allNames();
        std::sort(names.begin(), names.end());
        // The setup's lists and the module function are left out: no shape
        // changes them.
        const APMPString fixed[] = {u"require", u"b", u"bodies", u"cases", u"names", u"nm"};
        for (const APMPString& name : names)
            if (std::find(std::begin(fixed), std::end(fixed), name) == std::end(fixed))
                shown += " " + APMPUTF8(name) + "=" +
                         script_test::show(runtime.globalScope()->valueForName(name));
        return shown;
    };
    const bool print = std::getenv("LUMBREL_PRINT_OUTCOMES") != nullptr;
    for (const auto& [shape, pinned] : shapes) {
        Entities statements = script_test::program(shape);
        std::string whole = outcome(statements, 100000, false);
        if (print) {
            std::string escaped;
            for (char c : whole)
                escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            std::printf("        \"%s\",\n", escaped.c_str());
        }
        EXPECT_EQ(whole, pinned) << shape;
        ASSERT_EQ(outcome(statements, 100000, true), whole) << shape;
        std::int64_t needed = std::stoll(whole.substr(whole.find(" after ") + 7));
        for (std::int64_t budget = 1; budget <= needed; ++budget) {
            APMPEvaluator::setShortcutsEnabled(false);
            std::string oneByOne = outcome(statements, budget, false);
            APMPEvaluator::setShortcutsEnabled(true);
            ASSERT_EQ(outcome(statements, budget, false), oneByOne)
                << shape << " budget " << budget;
        }
    }
}
