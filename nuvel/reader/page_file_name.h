#pragma once
// Where a downloaded page goes: "(part)name" in the paper's folder of the page folder. The name
// comes from the server (the core's change-file name or the URL's last element), so one that
// could leave the folder or is not a plain file name falls back to "(part)part.pdf".
#include <string>

// False when the URL has no '/' after its first character (nothing is downloaded then).
// `paperFolder` is the page folder + paper id + "\".
bool PageFileName(const std::string& paperFolder, int partId, const std::string& url,
                  const std::string& coreName, std::string* file);
