#version 450
// Layout fixture: a buffer in descriptor set 1.
layout(local_size_x = 1) in;
layout(set = 1, binding = 0, std430) buffer Words { uint words[]; } words;

void main() {
    words.words[0] = 1;
}
