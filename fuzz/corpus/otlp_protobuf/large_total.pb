
20.
*nJ#
gen_ai.usage.total_tokens€ä—Ð