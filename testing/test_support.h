#pragma once
// Umbrella for the test helpers in testing/.
