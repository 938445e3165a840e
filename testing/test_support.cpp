// Test helpers live beside this file.
