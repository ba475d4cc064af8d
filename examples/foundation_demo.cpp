#include <iostream>

int main()
{
  std::cout << "vostrine foundation demo\n";
  return 0;
}
