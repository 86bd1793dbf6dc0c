module killed

go 1.19

require stubvop v0.0.0

replace stubvop => ../..
